#include "tethra/xpc/http2/client.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "connection_test_support.hpp"
#include "http2_test_support.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/xpc/http2/connection_state.hpp"
#include "tethra/xpc/error.hpp"
#include "log_capture.hpp"

namespace tethra::xpc::http2 {
namespace {

using test::be32;
using test::Bytes;
using test::cat;
using test::h2_data;
using test::h2_frame;
using test::h2_initial_window;
using test::h2_window_update;
using K = TethraError::Kind;

// A bare frame header of nine bytes: length 0, type 4 for SETTINGS, flag 1 for an acknowledgement,
// and stream 0.
const Bytes settings_ack{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00};

// The fixed preface is followed by SETTINGS with at most 100 concurrent streams and an initial
// window of 0x100000, or 1048576 bytes. The window update then grants the connection 0xF0001, or
// 983041, because settings don't change the connection window: 65535 + 983041 = 1048576.
Bytes opening() {
  return cat({test::text_bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
              {0x00, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x64, 0x00, 0x04,
               0x00, 0x10, 0x00, 0x00},
              {0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01}});
}

// The error's XPC kind, or nothing when it is not an XPC error.
std::optional<XpcErrorKind> xpc_kind(const TethraError& e) {
  if (!e.detail<XpcError>()) return std::nullopt;
  return e.detail<XpcError>()->kind;
}

TEST(Http2FlowControl, CreditArithmetic) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t window;
    std::int64_t delta;
    std::int64_t expected;
  };
  // A window may drop below zero, so the type is signed. At either end of the range the sum stops
  // at the limit, since signed overflow would be undefined behaviour.
  const Case cases[] = {
      {"grant", 65535, 983041, 1048576},
      {"spend below zero", 100, -16384, -16284},
      {"saturates high", max - 5, 0x7FFFFFFF, max},
      {"saturates low", min + 5, -0x7FFFFFFF, min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_credit(c.window, c.delta), c.expected);
  }
}

TEST(Http2FlowControl, AWholeChunkMustFit) {
  struct Case {
    const char* name;
    std::int64_t window;
    std::size_t length;
    bool allowed;
  };
  // Length is compared with the window even for an empty frame: it passes at 0 but not at -1. A
  // chunk that is one byte too long is held back whole, not split to fit.
  const Case cases[] = {
      {"exact fit", 16384, 16384, true},
      {"one byte short", 16383, 16384, false},
      {"empty frame in an empty window", 0, 0, true},
      {"negative window", -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_allows(c.window, c.length), c.allowed);
  }
}

TEST(Http2FlowControl, InitialWindowChangeMovesStreamWindows) {
  struct Case {
    const char* name;
    std::int64_t window;
    std::int64_t old_initial;
    std::uint32_t new_initial;
    std::int64_t expected;
  };
  // A stream window moves by the difference between the two initial sizes, so credit already spent
  // stays spent. With 1000 bytes used, 64535 becomes 64535 + 983041 = 1047576, and lowering the
  // initial size can push a window far below zero.
  const Case cases[] = {
      {"raised after use", 65535 - 1000, 65535, 1048576, 1048576 - 1000},
      {"lowered below zero", 100, 65535, 0, 100 - 65535},
      {"unchanged", 5, 65535, 65535, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adjust_for_initial_window(c.window, c.old_initial, c.new_initial), c.expected);
  }
}

// Handles every whole frame buffered; the count of frames, or the first error.
Result<int> handle_all(ConnectionState& state) {
  int handled = 0;
  for (;;) {
    auto next = state.handle_next_frame();
    if (!next) return fail(next.error());
    // False means that no whole frame is buffered. The beginning of a frame stays in the buffer
    // for the next feed and is not an error.
    if (!*next) return handled;
    ++handled;
  }
}

// A result tested just for success says that no frame failed, not that one was handled: bytes that
// end inside a frame give a count of 0.
Result<int> feed_and_handle(ConnectionState& state, const Bytes& bytes) {
  state.feed(bytes);
  return handle_all(state);
}

Bytes output_of(ConnectionState& state) {
  // Copied before clearing, because output() shows the state's own buffer. Clearing then lets the
  // next check see just what was added since.
  Bytes out(state.output().begin(), state.output().end());
  state.clear_output();
  return out;
}

TEST(Http2ConnectionState, OpensWithPrefaceSettingsAndConnectionWindowUpdate) {
  EXPECT_EQ(ConnectionState::opening_bytes(), opening());
}

TEST(Http2ConnectionState, InitialWindowSizeMovesOpenStreamsAndIsAcknowledged) {
  ConnectionState state;
  state.open_stream(1);
  // Spending credit for a stream also spends it for the connection, which is why both windows
  // below are 1000 short. The settings then raise the stream's window and leave the connection's
  // at 64535.
  state.consume_send_credit(1, 1000);
  ASSERT_TRUE(feed_and_handle(state, h2_initial_window(1048576)));
  EXPECT_EQ(state.stream_send_window(1), 1048576 - 1000);
  EXPECT_EQ(state.connection_send_window(), 65535 - 1000);
  EXPECT_EQ(output_of(state), settings_ack);

  // Stream 3 was never opened on this side; the update itself brings it into being, starting from
  // the initial window now in force.
  ASSERT_TRUE(feed_and_handle(state, h2_window_update(3, 1)));
  EXPECT_EQ(state.stream_send_window(3), 1048576 + 1) << "a new stream starts from the new initial window";
}

TEST(Http2ConnectionState, AcknowledgementsAndOtherSettingsMoveNothing) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes output;
  };
  // The first frame carries a window size of 5 in its body, but its acknowledgement flag means
  // that the body is ignored and no reply goes out. The other two are acknowledged, the last on
  // the stream it came in on.
  const Case cases[] = {
      {"acknowledgement", h2_frame(0x4, 0x1, 0, cat({{0x00, 0x04}, be32(5)})), {}},
      {"max concurrent streams", h2_frame(0x4, 0x0, 0, cat({{0x00, 0x03}, be32(1)})), settings_ack},
      {"on stream 7, acknowledged there", h2_frame(0x4, 0x0, 7), h2_frame(0x4, 0x1, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState state;
    state.open_stream(1);
    ASSERT_TRUE(feed_and_handle(state, c.frame));
    EXPECT_EQ(state.stream_send_window(1), 65535);
    EXPECT_EQ(state.initial_stream_send_window(), 65535);
    EXPECT_EQ(output_of(state), c.output);
  }
}

TEST(Http2ConnectionState, WindowUpdatesGrantCreditToTheirWindow) {
  ConnectionState state;
  ASSERT_TRUE(feed_and_handle(state, cat({h2_window_update(0, 10), h2_window_update(7, 20)})));
  EXPECT_EQ(state.connection_send_window(), 65545);
  EXPECT_EQ(state.stream_send_window(7), 65555);
  // A window update gets no reply, unlike settings.
  EXPECT_FALSE(state.has_output());
}

TEST(Http2ConnectionState, DataIsQueuedInOrderAndItsCreditReturnedAtOnce) {
  ConnectionState state;
  state.open_stream(1);
  // The second frame has the end-of-stream flag set, yet the empty frame after it is still
  // accepted and queued, so the flag closes nothing here.
  ASSERT_EQ(feed_and_handle(state, cat({h2_data(1, {'a', 'b'}), h2_frame(0x0, 0x1, 1, {'c'}), h2_data(1, {})})), 3);
  // Credit goes back on receipt, before anything is taken, first for the connection and then for
  // the stream. The empty frame used none and so returns none.
  EXPECT_EQ(output_of(state),
            cat({h2_window_update(0, 2), h2_window_update(1, 2), h2_window_update(0, 1), h2_window_update(1, 1)}));
  EXPECT_EQ(state.take_data(1), (Bytes{'a', 'b'}));
  EXPECT_EQ(state.take_data(1), (Bytes{'c'}));
  // An empty block is something received and comes out as an empty value; nullopt means that the
  // queue holds nothing more.
  EXPECT_EQ(state.take_data(1), Bytes{});
  EXPECT_EQ(state.take_data(1), std::nullopt);
  EXPECT_EQ(state.queued_cost_total(), 0u);
}

TEST(Http2ConnectionState, DataForAStreamNeverOpenedIsKeptWithAWarning) {
  test::LogCapture logs;
  ConnectionState state;
  ASSERT_TRUE(feed_and_handle(state, h2_data(5, {'x'})));
  EXPECT_NE(logs.all().find("Got data frame for 5 with 1 bytes\n"), std::string::npos) << logs.all();
  EXPECT_NE(logs.all().find("Received message for stream ID 5 not in cache\n"), std::string::npos) << logs.all();
  EXPECT_EQ(state.take_data(5), (Bytes{'x'}));

  ASSERT_TRUE(feed_and_handle(state, h2_data(5, {'y'})));
  // The first and last positions of the text are the same, so it was logged once: the second frame
  // finds the stream already known.
  EXPECT_EQ(logs.all().find("Received message for stream ID 5 not in cache\n"),
            logs.all().rfind("Received message for stream ID 5 not in cache\n"));
}

TEST(Http2ConnectionState, FramesSplitAtEveryByteHandleAsWhole) {
  const Bytes conversation = cat({h2_initial_window(1048576), h2_data(1, {1, 2, 3}), h2_window_update(0, 500),
                                  h2_frame(0x1, 0x4, 3, {0x88}), h2_data(3, Bytes(300, 7)), h2_data(1, {}),
                                  h2_frame(0x4, 0x1, 0), h2_window_update(3, 9), h2_frame(0x6, 0x0, 0, Bytes(8, 4)),
                                  h2_frame(0x2, 0x0, 3, {0, 0, 0, 1, 16}), h2_frame(0xA, 0x0, 0, {1, 2}),
                                  h2_frame(0x4, 0x0, 0, cat({{0x00, 0x09}, be32(1)}))});
  ConnectionState whole;
  ASSERT_EQ(feed_and_handle(whole, conversation), 12);
  for (std::size_t cut = 0; cut <= conversation.size(); ++cut) {
    SCOPED_TRACE(cut);
    ConnectionState split;
    ASSERT_TRUE(feed_and_handle(split, Bytes(conversation.begin(), conversation.begin() + cut)));
    ASSERT_TRUE(feed_and_handle(split, Bytes(conversation.begin() + cut, conversation.end())));
    EXPECT_EQ(split.buffered(), 0u);
    EXPECT_EQ(output_of(split), Bytes(whole.output().begin(), whole.output().end()));
    EXPECT_EQ(split.connection_send_window(), whole.connection_send_window());
    EXPECT_EQ(split.stream_send_window(3), whole.stream_send_window(3));
    EXPECT_EQ(split.queued_cost_total(), whole.queued_cost_total());
    EXPECT_EQ(split.take_data(1), (Bytes{1, 2, 3}));
    EXPECT_EQ(split.take_data(3), Bytes(300, 7));
  }
}

TEST(Http2ConnectionState, PeerFaultsEndTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<XpcErrorKind> xpc;
    std::string message_text;  // UnexpectedResponse payload
    std::size_t left_buffered;
  };
  const Case cases[] = {
      {"stream reset", h2_frame(0x3, 0x0, 1, be32(8)), XpcErrorKind::HttpStreamReset, "", 0},
      {"push promise stays buffered", h2_frame(0x5, 0x4, 1, be32(2)), XpcErrorKind::UnknownFrame, "", 13},
      {"go away", h2_frame(0x7, 0x0, 0, Bytes(8, 0)), XpcErrorKind::HttpGoAway, "", 17},
      {"short window update", h2_frame(0x8, 0x0, 0, {1}), std::nullopt,
       "HTTP/2 window update frame body was not 4 bytes", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState state;
    auto handled = feed_and_handle(state, c.bytes);
    ASSERT_FALSE(handled);
    EXPECT_EQ(xpc_kind(handled.error()), c.xpc);
    EXPECT_EQ(handled.error().text(), c.message_text);
    EXPECT_EQ(state.buffered(), c.left_buffered);
  }
}

Bytes setting(std::uint16_t id, std::uint32_t value) {
  return cat({{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}, be32(value)});
}

// What a connection held open for long meets: each is answered or passed over, and the DATA
// behind it still arrives.
TEST(Http2ConnectionState, AnswersPingsAndPassesOverWhatChangesNothing) {
  const Bytes opaque{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes output;
  };
  const Case cases[] = {
      {"ping answered with its bytes", h2_frame(0x6, 0x0, 0, opaque), h2_frame(0x6, 0x1, 0, opaque)},
      {"ping answer not answered", h2_frame(0x6, 0x1, 0, opaque), {}},
      {"two pings answered in order", cat({h2_frame(0x6, 0x0, 0, Bytes(8, 1)), h2_frame(0x6, 0x0, 0, Bytes(8, 2))}),
       cat({h2_frame(0x6, 0x1, 0, Bytes(8, 1)), h2_frame(0x6, 0x1, 0, Bytes(8, 2))})},
      {"priority", h2_frame(0x2, 0x0, 3, {0x80, 0, 0, 1, 16}), {}},
      {"priority on a stream never opened", h2_frame(0x2, 0x0, 9, {0, 0, 0, 0, 16}), {}},
      {"type 0xA", h2_frame(0xA, 0x0, 0, {1, 2, 3}), {}},
      {"type 0xA on a stream", h2_frame(0xA, 0xFF, 1, {}), {}},
      {"settings a phone does not send",
       h2_frame(0x4, 0x0, 0,
                cat({setting(1, 4096), setting(2, 0), setting(5, 16384), setting(6, 8192), setting(9, 1)})),
       settings_ack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState state;
    state.open_stream(1);
    ASSERT_TRUE(feed_and_handle(state, c.bytes));
    EXPECT_EQ(output_of(state), c.output);
    EXPECT_EQ(state.buffered(), 0u);
    EXPECT_EQ(state.initial_stream_send_window(), default_window);
    EXPECT_EQ(state.stream_send_window(9), std::nullopt) << "a frame that changes nothing names no stream";
    ASSERT_TRUE(feed_and_handle(state, h2_data(1, {7})));
    EXPECT_EQ(state.take_data(1), Bytes{7});
  }
}

TEST(Http2ConnectionState, AnInitialWindowAboveTheLimitEndsTheConnection) {
  ConnectionState state;
  auto handled = feed_and_handle(state, h2_frame(0x4, 0x0, 0, cat({setting(9, 1), setting(4, 0x80000000)})));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(),
            "unexpected response from device: HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE of 2147483648 is above 2147483647");
  EXPECT_FALSE(state.has_output()) << "settings refused are not acknowledged";
  EXPECT_EQ(state.initial_stream_send_window(), default_window);
}

TEST(Http2ConnectionState, OnlyAnEndedConnectionIsGone) {
  struct Case {
    const char* name;
    TethraError error;
    bool gone;
  };
  const Case cases[] = {
      {"go away", to_error(XpcError{XpcErrorKind::HttpGoAway, 0, "bye"}), true},
      {"go away without text", to_error(XpcError{XpcErrorKind::HttpGoAway, 0, "<MISSING>"}), true},
      {"closed by the phone", TethraError::unexpected_response("HTTP/2 connection closed by peer"), true},
      {"stream reset", to_error(XpcError{XpcErrorKind::HttpStreamReset, 0, {}}), false},
      {"push promise", to_error(XpcError{XpcErrorKind::UnknownFrame, 5, {}}), false},
      {"another unexpected response", TethraError::unexpected_response("HTTP/2 ping frame on stream 1"), false},
      {"socket", TethraError::socket(std::make_error_code(std::errc::connection_reset)), false},
      {"the phone's own error", TethraError(K::DeviceLocked), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_connection_gone(c.error), c.gone);
  }
}

// Feeds one frame at a time, so that the receive buffer stays at one frame.
Result<void> feed_each(ConnectionState& state, std::size_t count, const Bytes& frame) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto handled = feed_and_handle(state, frame); !handled) return fail(handled.error());
    state.clear_output();
  }
  return {};
}

TEST(Http2ConnectionState, QueuedDataIsBoundedPerStream) {
  // The bound counts the cost of a block, not just its length, so this is how many full blocks
  // fit; the division rounds down and leaves room for less than one more.
  const std::size_t fitting = max_queued_per_stream / queued_cost(max_data_chunk);
  ConnectionState state;
  ASSERT_TRUE(feed_each(state, fitting, h2_data(1, Bytes(max_data_chunk, 1))));
  const std::size_t held = state.queued_cost_total();

  auto over = feed_and_handle(state, h2_data(1, Bytes(max_data_chunk, 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "unexpected response from device: HTTP/2 stream 1 holds more than 4194304 bytes received and not taken");
  // The block that went over the limit isn't queued, and what was held before remains.
  EXPECT_EQ(state.queued_cost_total(), held);

  ConnectionState taken;
  ASSERT_TRUE(feed_each(taken, fitting, h2_data(1, Bytes(max_data_chunk, 1))));
  // Taking one block frees its cost, so exactly the block that was refused above now fits.
  ASSERT_TRUE(taken.take_data(1));
  EXPECT_TRUE(feed_and_handle(taken, h2_data(1, Bytes(max_data_chunk, 1))));
}

TEST(Http2ConnectionState, EmptyDataFramesCountAgainstTheBound) {
  ConnectionState state;
  Bytes empties;
  // An empty block still costs its overhead, so a peer can't grow the queue without end by sending
  // frames that carry nothing and use no window.
  for (std::size_t i = 0; i < max_queued_per_stream / queued_block_overhead; ++i) {
    const Bytes empty = h2_data(3, {});
    empties.insert(empties.end(), empty.begin(), empty.end());
  }
  ASSERT_TRUE(feed_and_handle(state, empties));
  EXPECT_FALSE(state.has_output());
  auto over = feed_and_handle(state, h2_data(3, {}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "HTTP/2 stream 3 holds more than 4194304 bytes received and not taken");
}

TEST(Http2ConnectionState, QueuedDataIsBoundedPerConnection) {
  // Four streams filled to this count come close to the connection's 16777216, which is 4 times
  // 4194304. The rounding leaves a rest on each stream, and the four rests together must stay
  // below the cost of one block, or the fifth stream would still find room.
  const std::size_t per_stream = max_queued_per_stream / queued_cost(max_data_chunk);
  ConnectionState state;
  for (std::uint32_t stream = 1; stream <= 4; ++stream) {
    ASSERT_TRUE(feed_each(state, per_stream, h2_data(stream, Bytes(max_data_chunk, 1))));
  }
  // Stream 5 holds nothing yet, so its own bound can't be the reason for the refusal.
  auto over = feed_and_handle(state, h2_data(5, Bytes(max_data_chunk, 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "HTTP/2 connection holds more than 16777216 bytes received and not taken");
}

TEST(Http2ConnectionState, StreamsNamedByThePeerAreBounded) {
  ConnectionState state;
  state.open_stream(1);
  // Starts at 2 because stream 1 is open already, which makes max_streams known streams in all.
  // The peer creates the rest simply by naming them in window updates.
  for (std::uint32_t stream = 2; stream <= max_streams; ++stream) {
    ASSERT_TRUE(feed_and_handle(state, h2_window_update(stream, 1)));
  }
  for (const auto& frame : {h2_window_update(5000, 1), h2_data(5000, {})}) {
    auto over = feed_and_handle(state, frame);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "HTTP/2 peer named more than 1024 streams");
  }
  // The refused frames must have left the buffer, or this feed would meet them first and fail
  // again.
  EXPECT_TRUE(feed_and_handle(state, h2_data(1, {1}))) << "streams already known stay usable";
}

// ---- the client over an in-memory stream pair: the test plays the phone ----

struct RawFrame {
  std::uint32_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  bool operator==(const RawFrame&) const = default;
};

// Reads the nine-byte headers and skips the bodies. Trailing bytes too few for a header are left
// out.
std::vector<RawFrame> frames_in(std::span<const std::uint8_t> bytes) {
  std::vector<RawFrame> out;
  while (bytes.size() >= 9) {
    // The length is three bytes with the highest first: 00 40 00 is 0x4000, or 16384.
    const std::uint32_t length = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
    out.push_back({length, bytes[3], bytes[4],
                   (std::uint32_t{bytes[5]} << 24) | (std::uint32_t{bytes[6]} << 16) | (std::uint32_t{bytes[7]} << 8) |
                       bytes[8]});
    // The minimum covers a last frame whose body was not fully written: the span then becomes
    // empty and the loop ends, where a longer offset would be out of range.
    bytes = bytes.subspan(std::min(bytes.size(), 9 + std::size_t{length}));
  }
  return out;
}

class Http2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // A fresh pair and client, for tables of cases.
  void reconnect() {
    // The old client goes first, while the rest of the pair it talks through still exists.
    client.reset();
    pair = make_memory_pair(io.get_executor());
    connect();
  }

  void connect() {
    auto connected = start(Http2Client::connect(std::move(pair.first)));
    // One star gives the slot, two give the Result in it and three give the client. The first
    // check fails when the operation is still waiting, the second when it ended in an error. Tests
    // below read their slots the same way.
    ASSERT_TRUE(*connected);
    ASSERT_TRUE(**connected) << (*connected)->error().debug();
    client.emplace(std::move(***connected));
  }

  // Starts the operation and runs everything that is ready, without waiting for anything; the
  // slot is filled once the operation ends.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
    auto slot = std::make_shared<std::optional<T>>();
    // Through a void coroutine: co_spawn wants a default value of T for its handler, and a
    // Result<Http2Client> has none.
    asio::co_spawn(
        io,
        [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          // The operation and the slot arrive as parameters, which the coroutine keeps for itself.
          // Captures would live in the lambda object, which is gone before a suspended operation
          // resumes.
          out->emplace(co_await std::move(op));
        }(std::move(operation), slot),
        [](std::exception_ptr e) {
          // Rethrown from the handler, an exception leaves io.poll() and fails the test instead of
          // being lost with an empty slot.
          if (e) std::rethrow_exception(e);
        });
    settle();
    return slot;
  }

  // Runs what is ready; the count of handlers that ran.
  std::size_t settle() {
    // A context that ran out of work is stopped, and poll() on it would run nothing until it is
    // restarted.
    io.restart();
    return io.poll();
  }

  void phone_sends(Bytes bytes) {
    asio::co_spawn(
        io, [](ByteStream& s, Bytes b) -> asio::awaitable<void> { (void)co_await s.write_all(b); }(*pair.second, std::move(bytes)),
        asio::detached);
    settle();
  }

  // What the client wrote after its opening bytes.
  Bytes sent() const {
    // The record grows from the very first write and is never cleared, so each call returns
    // everything sent since the opening. It needs a finished connect, or there would be fewer
    // bytes than are skipped.
    const auto& all = pair.first_control.written();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(opening().size()), all.end());
  }

  // Declared first and so destroyed last: the pair is built on this context's executor.
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  std::optional<Http2Client> client;
};

TEST_F(Http2ClientTest, OpensWithPrefaceSettingsAndWindowUpdate) {
  const auto& written = pair.first_control.written();
  ASSERT_EQ(written.size(), 24u + 21u + 13u);
  EXPECT_EQ(written, opening());
}

TEST_F(Http2ClientTest, OpeningAStreamSendsAnEmptyHeadersFrame) {
  auto opened = start(client->open_stream(3));
  ASSERT_TRUE(*opened && **opened);
  // Type 1 is HEADERS and flag 4 says that the header block is complete, so a stream opens with no
  // headers and no further frame to follow.
  EXPECT_EQ(sent(), (Bytes{0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03}));
}

TEST_F(Http2ClientTest, SendsWhatTheDefaultWindowsAllowWithoutReading) {
  // 40000 bytes stay under the default window of 65535, so no credit from the phone is needed.
  // They go out as 16384 + 16384 + 7232.
  Bytes payload(40000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto done = start(client->send_data(1, payload));
  ASSERT_TRUE(*done) << "waited for the phone";
  ASSERT_TRUE(**done) << (*done)->error().debug();
  EXPECT_EQ(frames_in(sent()), (std::vector<RawFrame>{{16384, 0, 0, 1}, {16384, 0, 0, 1}, {7232, 0, 0, 1}}));
  EXPECT_EQ(sent(), cat({h2_data(1, Bytes(payload.begin(), payload.begin() + 16384)),
                         h2_data(1, Bytes(payload.begin() + 16384, payload.begin() + 32768)),
                         h2_data(1, Bytes(payload.begin() + 32768, payload.end()))}));
}

TEST_F(Http2ClientTest, AChunkWaitsForCreditInBothWindows) {
  const Bytes payload(70000, 0x42);
  auto done = start(client->send_data(1, payload));
  EXPECT_FALSE(*done);
  // Three chunks use 49152 bytes and leave 16383 in both windows, one byte less than the fourth
  // chunk needs.
  EXPECT_EQ(frames_in(sent()).size(), 3u);
  EXPECT_EQ(settle(), 0u) << "a send waiting for credit must wait on the stream, not spin";

  phone_sends(h2_window_update(0, 1));
  EXPECT_FALSE(*done);
  EXPECT_EQ(frames_in(sent()).size(), 3u) << "the stream window is still one byte short";

  // With one more byte in the stream window too, the fourth chunk fits exactly and leaves both
  // windows at zero. 65536 bytes are out, and the last 4464 wait again.
  phone_sends(h2_window_update(1, 1));
  EXPECT_FALSE(*done);
  EXPECT_EQ(frames_in(sent()).size(), 4u);

  phone_sends(cat({h2_window_update(0, 70000 - 65536), h2_window_update(1, 70000 - 65536)}));
  ASSERT_TRUE(*done);
  ASSERT_TRUE(**done) << (*done)->error().debug();
  EXPECT_EQ(frames_in(sent()), (std::vector<RawFrame>{{16384, 0, 0, 1}, {16384, 0, 0, 1}, {16384, 0, 0, 1},
                                                      {16384, 0, 0, 1}, {4464, 0, 0, 1}}));
}

TEST_F(Http2ClientTest, PeerSettingsRaiseTheWindowOfAStreamInUse) {
  auto first = start(client->send_data(1, Bytes(1000, 1)));
  ASSERT_TRUE(*first && **first);
  phone_sends(cat({h2_initial_window(1048576), h2_window_update(0, 1000000)}));

  // 65535 - 1000 would stop the fourth chunk; after the settings the stream has 1048576 - 1000.
  auto second = start(client->send_data(1, Bytes(70000, 2)));
  ASSERT_TRUE(*second) << "waited although the settings raised the stream window";
  ASSERT_TRUE(**second) << (*second)->error().debug();
  const auto frames = frames_in(sent());
  // One frame from the first send, then three chunks that fit the old windows. Only when credit
  // runs out does the client read, find the settings and acknowledge them, so that frame comes
  // fifth, ahead of the last two chunks.
  ASSERT_EQ(frames.size(), 1u + 3u + 1u + 2u);
  EXPECT_EQ(frames[4], (RawFrame{0, 4, 1, 0})) << "settings acknowledged once read";
}

TEST_F(Http2ClientTest, HandsOutReceivedDataAndReturnsItsCredit) {
  auto opened = start(client->open_stream(1));
  ASSERT_TRUE(*opened && **opened);
  phone_sends(cat({h2_frame(0x1, 0x4, 1), h2_data(1, test::text_bytes("hello")), h2_data(1, {})}));

  auto first = start(client->next_data(1));
  ASSERT_TRUE(*first && **first);
  EXPECT_EQ(***first, test::text_bytes("hello"));
  auto second = start(client->next_data(1));
  ASSERT_TRUE(*second && **second);
  EXPECT_EQ(***second, Bytes{});
  // The five bytes of "hello" return their credit to both windows. The phone's headers and its
  // empty data frame cause no reply.
  EXPECT_EQ(sent(), cat({{0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01}, h2_window_update(0, 5),
                         h2_window_update(1, 5)}));

  auto third = start(client->next_data(1));
  EXPECT_FALSE(*third) << "waits for the phone";
  phone_sends(h2_data(1, {9}));
  ASSERT_TRUE(*third && **third);
  EXPECT_EQ(***third, Bytes{9});
}

TEST_F(Http2ClientTest, AWaitForDataReadsABoundedNumberOfFrames) {
  Bytes chatter;
  // The updates are valid and carry no data for stream 1, so a wait without a limit could be kept
  // going for as long as the phone sends them.
  for (std::size_t i = 0; i < max_frames_per_wait; ++i) {
    const Bytes frame = h2_window_update(0, 1);
    chatter.insert(chatter.end(), frame.begin(), frame.end());
  }
  phone_sends(chatter);
  auto got = start(client->next_data(1));
  ASSERT_TRUE(*got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((*got)->error().message(),
            "unexpected response from device: HTTP/2 peer sent 4096 frames without data for stream 1");
}

TEST_F(Http2ClientTest, FramesArrivingAByteAtATimeAreReadWhole) {
  // Each read now yields at most one byte, so headers and bodies alike have to be put together
  // over many reads.
  pair.first_control.set_read_limit(1);
  phone_sends(cat({h2_initial_window(1048576), h2_data(3, test::text_bytes("split"))}));
  auto got = start(client->next_data(3));
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(***got, test::text_bytes("split"));
  EXPECT_EQ(sent(), cat({settings_ack, h2_window_update(0, 5), h2_window_update(3, 5)}));
}

TEST_F(Http2ClientTest, SendingNothingWritesOneEmptyDataFrame) {
  auto done = start(client->send_data(1, {}));
  ASSERT_TRUE(*done && **done);
  // An empty payload still produces a frame, with length 0 and no flags, and doesn't count as
  // nothing to do.
  EXPECT_EQ(sent(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(Http2ClientTest, PeerFaultsReachTheReader) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool then_close;
    std::string message;
    bool gone;  // what a holder of the connection reads: reopen it
  };
  const Case cases[] = {
      {"stream reset", h2_frame(0x3, 0x0, 1, be32(2)), false, "stream reset", false},
      {"go away", h2_frame(0x7, 0x0, 0, cat({Bytes(8, 0), test::text_bytes("done")})), false,
       "go away packet received: done", true},
      {"go away after a ping", cat({h2_frame(0x6, 0x0, 0, Bytes(8, 3)), h2_frame(0x7, 0x0, 0, Bytes(4, 0))}), false,
       "go away packet received: <MISSING>", true},
      {"closed", {}, true, "unexpected response from device: HTTP/2 connection closed by peer", true},
      {"closed inside a frame", Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, true,
       "unexpected response from device: HTTP/2 connection closed by peer", true},
      {"push promise", h2_frame(0x5, 0x4, 1, be32(2)), false, "unknown http frame type: 5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    phone_sends(c.bytes);
    if (c.then_close) pair.second_control.close();
    auto got = start(client->next_data(1));
    ASSERT_TRUE(*got);
    ASSERT_FALSE(**got);
    EXPECT_EQ((*got)->error().message(), c.message);
    EXPECT_EQ(is_connection_gone((*got)->error()), c.gone);
  }
}

TEST_F(Http2ClientTest, APingIsAnsweredWhileWaitingForData) {
  const Bytes opaque{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  auto got = start(client->next_data(3));
  phone_sends(h2_frame(0x6, 0x0, 0, opaque));
  EXPECT_FALSE(*got) << "a ping carries no data";
  EXPECT_EQ(sent(), h2_frame(0x6, 0x1, 0, opaque)) << "answered at once, not with the next data";

  phone_sends(cat({h2_frame(0x2, 0x0, 3, {0, 0, 0, 0, 16}), h2_frame(0xA, 0x0, 0, {1}),
                   h2_frame(0x6, 0x1, 0, Bytes(8, 0)), h2_data(3, {5})}));
  ASSERT_TRUE(*got);
  ASSERT_TRUE(**got) << (*got)->error().debug();
  EXPECT_EQ(***got, Bytes{5});
  EXPECT_EQ(sent(), cat({h2_frame(0x6, 0x1, 0, opaque), h2_window_update(0, 1), h2_window_update(3, 1)}));
}

TEST_F(Http2ClientTest, StreamFailuresAreSocketErrors) {
  // Operations of the client's end so far: the opening write and flush.
  struct Case {
    const char* name;
    std::size_t failing_operation;
  };
  // Operations count from 0, which puts the first read at 2. In the last two cases the data has
  // already arrived, but next_data still fails because the credit for it could not be returned.
  for (const auto& c : {Case{"read", 2}, Case{"window update write", 3}, Case{"window update flush", 4}}) {
    SCOPED_TRACE(c.name);
    reconnect();
    phone_sends(h2_data(1, {1}));
    pair.first_control.fail_operation(c.failing_operation);
    auto got = start(client->next_data(1));
    ASSERT_TRUE(*got);
    ASSERT_FALSE(**got);
    EXPECT_EQ((*got)->error().kind(), K::Socket);
  }
}

TEST_F(Http2ClientTest, OpeningWriteFailuresAreSocketErrors) {
  for (std::size_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing);
    client.reset();
    pair = make_memory_pair(io.get_executor());
    // Armed before connecting, because the opening write is operation 0 and the flush is 1. That
    // is why reconnect() can't be used here: it connects at once and expects success.
    pair.first_control.fail_operation(failing);
    auto connected = start(Http2Client::connect(std::move(pair.first)));
    ASSERT_TRUE(*connected);
    ASSERT_FALSE(**connected);
    EXPECT_EQ((*connected)->error().kind(), K::Socket);
  }
}

}  // namespace
}  // namespace tethra::xpc::http2
