// The daemon's Listen request and its events: the decoder alone, then the exchange over an
// in-memory stream and a real socket pair, cancellation included.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/local/connect_pair.hpp>

#include "tethra/plist/plist.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/usbmuxd/device_event.hpp"
#include "tethra/usbmuxd/device_watch.hpp"
#include "usbmuxd_test_support.hpp"
#include "log_capture.hpp"

namespace tethra::usbmuxd {
namespace {

using plist::Data;
using plist::Dictionary;
using test::Bytes;
using K = TethraError::Kind;

Dictionary attached(std::uint64_t id, std::string type, std::string serial, std::optional<Data> address = std::nullopt) {
  Dictionary props{{"ConnectionType", type}};
  if (address) props.set("NetworkAddress", *address);
  props.set("SerialNumber", serial);
  props.set("USBSerialNumber", serial);
  return Dictionary{{"DeviceID", id}, {"MessageType", "Attached"}, {"Properties", props}};
}

Dictionary detached(plist::Value id) { return Dictionary{{"DeviceID", id}, {"MessageType", "Detached"}}; }

const Dictionary result_ok{{"MessageType", "Result"}, {"Number", 0}};

TEST(UsbmuxdDeviceEvent, MessageTable) {
  Data v4(16, 0);
  v4[0] = 16, v4[1] = 2, v4[4] = 10, v4[5] = 0, v4[6] = 0, v4[7] = 5;
  struct Case {
    std::string name;
    Dictionary message;
    std::variant<std::optional<DeviceEvent>, std::string> expected;  // an event or none, or the failure text
    std::string log = {};                                           // a line the decoding logs
  };
  using Event = std::optional<DeviceEvent>;
  const Case cases[] = {
      {"USB device", attached(3, "USB", "abc"), Event{Attached{{Connection::usb(), "abc", 3}}}},
      {"network device", attached(4, "Network", "abc", v4),
       Event{Attached{{Connection::network(asio::ip::make_address("10.0.0.5")), "abc", 4}}}},
      {"another connection type", attached(5, "usb", "abc"), Event{Attached{{Connection::unknown("usb"), "abc", 5}}}},
      {"network device without address", attached(6, "Network", "abc"), Event{},
       "warning Device is network attached, but has no network info"},
      {"detached", detached(7), Event{Detached{7, std::nullopt}}},
      {"detached, largest number", detached(std::uint64_t{0xFFFFFFFF}), Event{Detached{0xFFFFFFFF, std::nullopt}}},
      {"paired", Dictionary{{"DeviceID", 7}, {"MessageType", "Paired"}}, Event{},
       R"(debug Ignoring the usbmuxd event "Paired")"},
      {"unknown type", Dictionary{{"MessageType", "Frobbed"}}, Event{}},
      {"a late result", result_ok, Event{}},
      {"no type", Dictionary{{"DeviceID", 7}}, std::string("MessageType missing or not a string in usbmuxd event")},
      {"type not a string", Dictionary{{"MessageType", 1}}, std::string("MessageType missing or not a string in usbmuxd event")},
      {"attached without properties", Dictionary{{"DeviceID", 3}, {"MessageType", "Attached"}},
       std::string("Properties missing or not a dictionary in device list entry")},
      {"attached without serial number",
       Dictionary{{"DeviceID", 3}, {"MessageType", "Attached"}, {"Properties", Dictionary{{"ConnectionType", "USB"}}}},
       std::string("SerialNumber missing or not a string in device properties")},
      {"detached without number", Dictionary{{"MessageType", "Detached"}},
       std::string("DeviceID missing or not an unsigned 32-bit integer in Detached event")},
      {"detached, negative number", detached(-1),
       std::string("DeviceID missing or not an unsigned 32-bit integer in Detached event")},
      {"detached, number above 32 bits", detached(std::uint64_t{1} << 32),
       std::string("DeviceID missing or not an unsigned 32-bit integer in Detached event")},
      {"detached, number as text", detached("7"),
       std::string("DeviceID missing or not an unsigned 32-bit integer in Detached event")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const auto event = device_event_from_message(c.message);
    if (const auto* failure = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().kind(), K::Plist);
      EXPECT_EQ(event.error().text(), *failure);
    } else {
      ASSERT_TRUE(event) << event.error().debug();
      EXPECT_EQ(*event, std::get<Event>(c.expected));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST(UsbmuxdDeviceEvent, ListenResultTable) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::optional<std::string> message;  // empty: accepted
  };
  const Case cases[] = {
      {"zero", result_ok, std::nullopt},
      {"bad command", {{"MessageType", "Result"}, {"Number", 1}}, "bad command"},
      {"bad version", {{"MessageType", "Result"}, {"Number", 6}}, "usb bad version"},
      {"unknown code", {{"Number", 4}}, "unexpected response from device: unknown usbmuxd listen error code"},
      {"negative", {{"Number", -1}}, "unexpected response from device: unknown usbmuxd listen error code"},
      {"missing", {{"MessageType", "Result"}},
       "unexpected response from device: missing Number field in usbmuxd listen response"},
      {"a string", {{"Number", "0"}}, "unexpected response from device: missing Number field in usbmuxd listen response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto accepted = listen_result(c.reply);
    if (!c.message) {
      EXPECT_TRUE(accepted);
      continue;
    }
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), *c.message);
  }
}

Bytes packets(std::initializer_list<Dictionary> messages) {
  Bytes out;
  for (const auto& m : messages) test::append(out, test::muxer_reply(m));
  return out;
}

// What the daemon sends; writes to an in-memory end never wait.
asio::awaitable<bool> write_to(ByteStream& stream, Bytes bytes) { co_return (co_await stream.write_all(bytes)).has_value(); }

TEST(UsbmuxdListen, SendsListenAndReportsEventsInOrder) {
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  // Events come one byte per read: every message is framed across reads.
  pair.first_control.set_read_limit(1);
  test::run(io, write_to(*pair.second, packets({result_ok, attached(3, "USB", "abc"), attached(4, "USB", "def"),
                                                   Dictionary{{"DeviceID", 3}, {"MessageType", "Paired"}}, detached(3),
                                                   detached(9)})));

  auto watch = test::run(io, DeviceWatch::start(UsbmuxdConnection(std::move(pair.first), 0), "trovia"));
  ASSERT_TRUE(watch) << watch.error().debug();
  // One packet: the request with the usual header and, in this order, the keys of every request.
  const Dictionary request{
      {"MessageType", "Listen"}, {"ClientVersionString", "tethra-lib"}, {"ProgName", "trovia"}, {"kLibUSBMuxVersion", 3}};
  EXPECT_EQ(pair.first_control.written(), test::muxer_reply(request));

  const DeviceEvent expected[] = {
      Attached{{Connection::usb(), "abc", 3}},
      Attached{{Connection::usb(), "def", 4}},
      Detached{3, "abc"},  // the udid from the watch's memory
      Detached{9, std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(describe(e));
    auto event = test::run(io, watch->next());
    ASSERT_TRUE(event) << event.error().debug();
    EXPECT_EQ(*event, e);
  }
  ASSERT_EQ(watch->attached().size(), 1u);
  EXPECT_EQ(watch->attached()[0].udid, "def");

  // The daemon hanging up ends the watch, for good.
  pair.second.reset();
  auto end = test::run(io, watch->next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), K::Socket);
  auto after = test::run(io, watch->next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), K::NoEstablishedConnection);
}

TEST(UsbmuxdListen, RefusalOrFailureBeforeTheResultFailsTheStart) {
  struct Case {
    std::string name;
    Bytes replies;
    int fail_operation = -1;  // of our end: 0 writes the request, 1 reads
    std::string message;
  };
  const Case cases[] = {
      {"refused", packets({{{"MessageType", "Result"}, {"Number", 1}}}), -1, "bad command"},
      {"hung up", {}, -1, "device socket io failed"},
      {"request not written", packets({result_ok}), 0, "device socket io failed"},
      {"reply not read", packets({result_ok}), 1, "device socket io failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPair pair = make_memory_pair(io.get_executor());
    if (c.fail_operation >= 0) pair.first_control.fail_operation(static_cast<std::size_t>(c.fail_operation));
    test::run(io, write_to(*pair.second, c.replies));
    // The daemon says no more; it still reads what our end sends.
    (void)test::run(io, pair.second->shutdown());
    auto watch = test::run(io, DeviceWatch::start(UsbmuxdConnection(std::move(pair.first), 0), "trovia"));
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().message(), c.message);
  }
}

// A message that cannot be decoded fails one call; the framing is intact and the next event comes.
TEST(UsbmuxdListen, AMalformedEventFailsOneCallOnly) {
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  test::run(io, write_to(*pair.second, packets({result_ok, detached("x"), detached(2)})));
  auto watch = test::run(io, DeviceWatch::start(UsbmuxdConnection(std::move(pair.first), 0), "trovia"));
  ASSERT_TRUE(watch);
  auto bad = test::run(io, watch->next());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::Plist);
  auto good = test::run(io, watch->next());
  ASSERT_TRUE(good) << good.error().debug();
  EXPECT_EQ(*good, DeviceEvent(Detached{2, std::nullopt}));
}

// Awaits the next event on the watch with a cancellation slot; the outcome lands in `out`.
void spawn_next(asio::io_context& io, DeviceWatch& watch, asio::cancellation_signal& cancel,
                std::optional<Result<DeviceEvent>>& out) {
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await watch.next()); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
}

// A holder drops its watch at once: a wait with nothing to read, or with half a message read,
// ends when its slot is emitted, and the watch is closed after it.
TEST(UsbmuxdListen, CancellationEndsAWaitAtOnce) {
  const Bytes half_event = [] {
    Bytes event = test::muxer_reply(detached(2));
    event.resize(event.size() / 2);
    return event;
  }();
  struct Case {
    std::string name;
    Bytes waiting;  // what the daemon sent past the Result
  };
  const Case cases[] = {{"nothing sent", {}}, {"half a message sent", half_event}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPair pair = make_memory_pair(io.get_executor());
    test::run(io, write_to(*pair.second, packets({result_ok})));
    auto watch = test::run(io, DeviceWatch::start(UsbmuxdConnection(std::move(pair.first), 0), "trovia"));
    ASSERT_TRUE(watch);
    test::run(io, write_to(*pair.second, c.waiting));

    asio::cancellation_signal cancel;
    std::optional<Result<DeviceEvent>> out;
    spawn_next(io, *watch, cancel, out);
    io.restart();
    io.poll();
    ASSERT_FALSE(out);  // still waiting: the daemon is there and quiet
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind(), K::Socket);
    // The rest of the message would be read as a new one: the watch is over.
    test::run(io, write_to(*pair.second, packets({detached(3)})));
    auto after = test::run(io, watch->next());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), K::NoEstablishedConnection);
  }
}

// The same over a real Unix socket pair, as the watch runs against the daemon.
TEST(UsbmuxdListen, CancellationEndsAWaitOnASocket) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  BoxedStream daemon = make_socket_stream(std::move(theirs));
  test::run(io, write_to(*daemon, packets({result_ok})));
  auto watch = test::run(io, DeviceWatch::start(UsbmuxdConnection(make_socket_stream(std::move(ours)), 0), "trovia"));
  ASSERT_TRUE(watch) << watch.error().debug();

  asio::cancellation_signal cancel;
  std::optional<Result<DeviceEvent>> out;
  spawn_next(io, *watch, cancel, out);
  io.restart();
  io.poll();
  ASSERT_FALSE(out);
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));  // returns as soon as the wait ended
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), K::Socket);
}

}  // namespace
}  // namespace tethra::usbmuxd
