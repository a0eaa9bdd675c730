/*
 * Exercises the XPC client against a phone faked in memory: bytes built by hand go in at
 * pair.second, the client reads them from the stream it took from pair.first, and what it writes
 * is inspected through first_control. Each coroutine runs to completion before the next starts, so
 * the phone's bytes are already buffered when the client asks for a message. The fixture stops at
 * the connected state and leaves the handshake to the test that checks it. Tests that need failing
 * writes or a fresh client per case build their own pair.
 */
#include "tethra/xpc/remote_xpc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "remote_xpc_test_support.hpp"
#include "stream_test_support.hpp"
#include "tethra/stream/memory_stream.hpp"

namespace tethra::xpc {
namespace {

using rxpc_test::Bytes;
using rxpc_test::concat;
using rxpc_test::data_frame;
using rxpc_test::xpc_message;
using K = TethraError::Kind;

// A client on one end of an in-memory pair; the test plays the phone on the other end.
class RemoteXpc : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, which is why the tests
  // dereference client without checking it.
  void SetUp() override { connect(); }

  // Moves the near end out of the pair, so it can be called once per fixture. With the handshake
  // off, written() starts as the 58-byte HTTP/2 opening alone.
  void connect() {
    client = rxpc_test::connected_client(io, std::move(pair.first), false);
    ASSERT_TRUE(client);
  }

  // A failed ASSERT leaves only this helper; the calling test carries on.
  void phone_sends(const Bytes& bytes) {
    auto sent = test::run_coroutine(io, pair.second->write_all(bytes));
    ASSERT_TRUE(sent);
  }

  Result<plist::Value> receive(std::uint32_t stream) { return test::run_coroutine(io, client->receive_message(stream)); }

  // Grows over the whole life of the pair, opening included, so a test that wants just its own
  // bytes has to count what was there before.
  const Bytes& written() const { return pair.first_control.written(); }

  // Declaration order matters: pair is initialised from io's executor, and client, declared last,
  // is destroyed before both.
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  std::optional<RemoteXpcClient> client;
};

// Connects a client to a phone that has already sent these bytes, and receives one message.
Result<plist::Value> receive_once(const Bytes& phone, std::uint32_t stream) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  // The coroutine reaches its captures through this closure, so the lambda has to stay a named
  // local that outlives the run. A failed write or connect comes back through the same Result as a
  // failed receive.
  auto run = [&]() -> asio::awaitable<Result<plist::Value>> {
    if (auto sent = co_await pair.second->write_all(phone); !sent) co_return fail(TethraError::socket(sent.error()));
    auto client = co_await RemoteXpcClient::connect(std::move(pair.first));
    if (!client) co_return fail(client.error());
    co_return co_await client->receive_message(stream);
  };
  return test::run_coroutine(io, run());
}

TEST_F(RemoteXpc, HandshakeWritesTheFixedOpening) {
  auto done = test::run_coroutine(io, client->do_handshake());
  ASSERT_TRUE(done) << done.error().debug();

  // The third length byte of a DATA frame is 0x2C = 44 for the 24-byte message header plus the
  // 20-byte empty dictionary, and 0x18 = 24 where the header stands alone. Together the five
  // frames take 9 + 53 + 9 + 33 + 33 = 137 bytes.
  const Bytes expected = {
      // HEADERS, END_HEADERS, stream 1
      0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01,
      // DATA stream 1: flags AlwaysSet, body 20, id 1, then the empty dictionary
      0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x42, 0x37, 0x13, 0x42, 0x05, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      // HEADERS, END_HEADERS, stream 3
      0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03,
      // DATA stream 3: flags InitHandshake | AlwaysSet, no body, id 1
      0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
      0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // DATA stream 1: flags 0x201, no body, id 1
      0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x92, 0x0B, 0xB0, 0x29, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  // Has to be fatal: the next check steps 58 bytes into the buffer, which is valid only if that
  // many were written.
  ASSERT_EQ(written().size(), rxpc_test::http2_opening_size + expected.size());
  EXPECT_EQ(Bytes(written().begin() + rxpc_test::http2_opening_size, written().end()), expected);
  // Nothing is read: whatever the phone answers waits for receive_message.
  EXPECT_EQ(pair.first_control.unread(), 0u);
}

TEST(RemoteXpcFailures, EveryFailedWriteOfTheOpeningIsASocketError) {
  // A clean connect and handshake is run first to count its operations; the loop then repeats it
  // once per index with that one operation failing, so the test follows the opening if its number
  // of writes changes.
  std::size_t operations = 0;
  {
    asio::io_context io;
    auto pair = make_memory_pair(io.get_executor());
    ASSERT_TRUE(rxpc_test::connected_client(io, std::move(pair.first), true));
    operations = pair.first_control.operation_count();
  }
  for (std::size_t failing = 0; failing < operations; ++failing) {
    SCOPED_TRACE(failing);
    asio::io_context io;
    auto pair = make_memory_pair(io.get_executor());
    // Set before connecting, because connect already writes. Early indices therefore fail in
    // connect and later ones in do_handshake, and run() folds both into one result.
    pair.first_control.fail_operation(failing);
    auto run = [&]() -> asio::awaitable<Result<void>> {
      auto client = co_await RemoteXpcClient::connect(std::move(pair.first));
      if (!client) co_return fail(client.error());
      co_return co_await client->do_handshake();
    };
    auto result = test::run_coroutine(io, run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::Socket);
  }
}

TEST_F(RemoteXpc, SendMessageGoesOnTheRootChannelWithIdentifierOne) {
  // The flags are little-endian bytes: 0x00000101 without a reply and 0x00010101 with one, so
  // wanting a reply adds bit 0x00010000.
  struct Case {
    const char* name;
    bool wants_reply;
    Bytes flags;
  };
  const Case cases[] = {
      {"no reply wanted", false, {0x01, 0x01, 0x00, 0x00}},
      {"reply wanted", true, {0x01, 0x01, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one client, so the frames pile up: the count is 0 before the first send and
    // 1 before the second.
    const std::size_t before = rxpc_test::data_written_on(written(), root_channel).size();
    auto sent = test::run_coroutine(io, client->send_message(XPCObject(XPCDictionary{}), c.wants_reply));
    ASSERT_TRUE(sent) << sent.error().debug();
    const auto frames = rxpc_test::data_written_on(written(), root_channel);
    ASSERT_EQ(frames.size(), before + 1);
    // After magic and flags come the body length 0x14 = 20 and the identifier, both 8 bytes wide.
    // The identifier is 1 in both cases, so it must not advance with each send.
    const Bytes expected = concat({{0x92, 0x0B, 0xB0, 0x29}, c.flags, {0x14, 0, 0, 0, 0, 0, 0, 0},
                                   {0x01, 0, 0, 0, 0, 0, 0, 0}, rxpc_test::empty_dictionary_payload});
    EXPECT_EQ(frames.back(), expected);
  }
}

TEST_F(RemoteXpc, ReplySplitAcrossTwoDataFramesAtEveryByte) {
  const Bytes message = xpc_message(0x00020001, rxpc_test::a_true_payload);
  const plist::Value expected(plist::Dictionary{{"a", true}});
  // The message is 24 + 32 = 56 bytes, so cut runs from 1 to 55 and neither frame is empty. Cuts
  // below 24 split the header, and 24 parts it from the body. The client is reused, so bytes left
  // over from one round would spoil the next.
  for (std::size_t cut = 1; cut < message.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::span<const std::uint8_t> all(message);
    phone_sends(concat({data_frame(reply_channel, all.first(cut)), data_frame(reply_channel, all.subspan(cut))}));
    auto reply = receive(reply_channel);
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(*reply, expected);
  }
}

TEST_F(RemoteXpc, MessagesSharingOneDataFrameAreReturnedInTurn) {
  const Bytes second_payload = {0x42, 0x37, 0x13, 0x42, 0x05, 0x00, 0x00, 0x00,  // magic, version
                                0x00, 0x40, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0};  // UInt64 7
  // Everything arrives in one frame before the first receive; the second message can then only
  // come from what the client kept after returning the first.
  phone_sends(data_frame(root_channel, concat({xpc_message(0x101, rxpc_test::a_true_payload),
                                               xpc_message(0x101, second_payload)})));
  auto first = receive(root_channel);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, plist::Value(plist::Dictionary{{"a", true}}));
  auto second = receive(root_channel);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, plist::Value(std::uint64_t{7}));
}

TEST_F(RemoteXpc, MessagesWithoutContentAreSkipped) {
  phone_sends(concat({
      data_frame(root_channel, xpc_message(0x201, {})),                               // no object
      data_frame(root_channel, {}),                                                   // empty DATA
      data_frame(root_channel, xpc_message(0x1, rxpc_test::empty_dictionary_payload)),  // empty dictionary
      data_frame(root_channel, xpc_message(0x1, rxpc_test::a_true_payload)),
  }));
  // A single call has to pass over the first three frames; returning any of them would not equal
  // the expected dictionary.
  auto reply = receive(root_channel);
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, plist::Value(plist::Dictionary{{"a", true}}));
}

TEST_F(RemoteXpc, OtherStreamsKeepTheirMessages) {
  phone_sends(concat({data_frame(root_channel, xpc_message(0x1, rxpc_test::a_true_payload)),
                      data_frame(reply_channel, xpc_message(0x1, rxpc_test::a_true_payload))}));
  // Asked for in the reverse of arrival order: the root message is read past on the way to the
  // reply and must still be there for the next call.
  ASSERT_TRUE(receive(reply_channel));
  ASSERT_TRUE(receive(root_channel));
}

TEST(RemoteXpcLimits, WaitingForOneReplyIsBounded) {
  struct Case {
    const char* name;
    Bytes empty;  // what the phone repeats before its reply
    std::size_t repeats;
    bool answered;
  };
  // The first two cases sit on either side of the limit; the third shows that empty DATA frames
  // use up the same allowance as messages without a body.
  const Case cases[] = {
      {"as many empty messages as allowed", data_frame(reply_channel, xpc_message(0x1, {})), max_empty_reads_per_reply,
       true},
      {"one empty message too many", data_frame(reply_channel, xpc_message(0x1, {})), max_empty_reads_per_reply + 1,
       false},
      {"one empty DATA frame too many", data_frame(reply_channel, {}), max_empty_reads_per_reply + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes phone;
    for (std::size_t i = 0; i < c.repeats; ++i) rxpc_test::append(phone, c.empty);
    // The real reply follows in the failing cases too, so they fail because of the limit and not
    // because the input ran out.
    rxpc_test::append(phone, data_frame(reply_channel, xpc_message(0x1, rxpc_test::a_true_payload)));
    auto reply = receive_once(phone, reply_channel);
    if (c.answered) {
      EXPECT_TRUE(reply) << reply.error().debug();
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "unexpected response from device: too many empty XPC messages while waiting for a reply");
  }
}

TEST(RemoteXpcLimits, BadMessagesEndTheWait) {
  // Eight bytes of magic and flags, then 8 of body length and 8 of identifier, make a complete
  // 24-byte header announcing one byte more than the limit, with no body behind it.
  Bytes huge_header = {0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x00, 0x00};
  rxpc_test::put_le(huge_header, XPCMessage::max_body_size + 1, 8);
  rxpc_test::put_le(huge_header, 1, 8);
  struct Case {
    const char* name;
    Bytes phone;
    std::string message;
  };
  const Case cases[] = {
      {"wrong message magic", data_frame(root_channel, concat({{0x93}, Bytes(23, 0)})), "malformed XPC message"},
      {"wrong object magic", data_frame(root_channel, xpc_message(0x1, Bytes(20, 0))), "invalid XPC magic"},
      // Refused on the header alone: the body is neither waited for nor buffered.
      {"body above the limit", data_frame(root_channel, huge_header), "malformed XPC message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = receive_once(c.phone, root_channel);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tethra::xpc
