/*
 * Exercises RsdHandshake without a phone: property lists built here go straight into from_reply,
 * while create, connect_xpc and connect_plist run over in-memory stream pairs. Where the phone has
 * to answer, its bytes are queued on the second end before the coroutine under test starts, and
 * what the client sent is read afterwards through the first end's control. FakeStack gives such an
 * end out as a tunnel connection and records the ports asked for, which separates a refusal made
 * before connecting from one made after. Small builders supply a valid reply and a fixed service
 * table, so the cases spell out just what differs.
 */
#include "tethra/services/rsd.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "remote_xpc_test_support.hpp"
#include "stream_test_support.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/tunnel/stack.hpp"
#include "usbmuxd_test_support.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

using rxpc_test::Bytes;
using K = TethraError::Kind;

// The port is a plist value rather than a string so that cases can pass an integer. An empty
// properties argument leaves the Properties key out altogether instead of writing an empty
// dictionary.
plist::Dictionary service_entry(plist::Value port, plist::Dictionary properties = {}) {
  plist::Dictionary entry{{"Entitlement", "com.apple.private.entitlement"}, {"Port", std::move(port)}};
  if (!properties.empty()) entry.set("Properties", std::move(properties));
  return entry;
}

// A reply that from_reply accepts as it stands. The failure cases below start from it and erase or
// replace one top-level key, so the error they get can be put down to that key.
plist::Dictionary reply_with(plist::Dictionary services) {
  return plist::Dictionary{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"Services", std::move(services)},
      {"UUID", "0A1B2C3D-0000-4000-8000-00000000CAFE"},
      {"Properties", plist::Dictionary{{"ProductType", "iPhone15,2"}}},
  };
}

TEST(RsdReply, ReadsTheWholeTable) {
  // The port travels as text and must come out as the number 62078. The entry has no Properties,
  // which is why the expected service ends in false and two empty fields.
  auto handshake = RsdHandshake::from_reply(plist::Value(reply_with({{"com.apple.x", service_entry("62078")}})));
  ASSERT_TRUE(handshake) << handshake.error().debug();
  EXPECT_EQ(handshake->uuid, "0A1B2C3D-0000-4000-8000-00000000CAFE");
  EXPECT_EQ(handshake->protocol_version, 7);
  EXPECT_EQ(handshake->properties, (plist::Dictionary{{"ProductType", "iPhone15,2"}}));
  ASSERT_EQ(handshake->services.size(), 1u);
  EXPECT_EQ(handshake->services.at("com.apple.x"), (RsdService{"com.apple.private.entitlement", 62078, false, {}, {}}));
}

// One bad entry must not fail the handshake: it is left out of the table with a warning. Bad
// optional properties are milder still, as the service stays and the affected fields keep their
// defaults.
TEST(RsdReply, ServiceEntries) {
  // An empty expected means the entry must be dropped, and those are the cases that carry a
  // warning. For kept entries warning is null and the log is not looked at.
  struct Case {
    const char* name;
    plist::Value entry;
    std::optional<RsdService> expected;
    const char* warning;
  };
  const std::string entitlement = "com.apple.private.entitlement";
  // Ports must be text that fits 16 bits: "+0080" gives 80 and "65535" is the largest accepted,
  // while "70000" and the integer 62078 are refused with the same warning. In Features the 5 is
  // skipped and "a" and "b" are kept. A ServiceVersion of 1 << 63 is one more than a signed 64-bit
  // integer holds, so the version stays empty.
  const Case cases[] = {
      {"port string kept", service_entry("62078"), RsdService{entitlement, 62078, false, {}, {}}, nullptr},
      {"port with plus sign and leading zeros", service_entry("+0080"), RsdService{entitlement, 80, false, {}, {}},
       nullptr},
      {"port 65535", service_entry("65535"), RsdService{entitlement, 65535, false, {}, {}}, nullptr},
      {"port as integer", service_entry(62078), std::nullopt, "Service did not contain port string"},
      {"port 70000", service_entry("70000"), std::nullopt, "Service did not contain port string"},
      {"port empty", service_entry(""), std::nullopt, "Service did not contain port string"},
      {"port only a sign", service_entry("+"), std::nullopt, "Service did not contain port string"},
      {"port negative", service_entry("-1"), std::nullopt, "Service did not contain port string"},
      {"port with a space", service_entry(" 80"), std::nullopt, "Service did not contain port string"},
      {"port missing", plist::Dictionary{{"Entitlement", "e"}}, std::nullopt, "Service did not contain port string"},
      {"not a dictionary", plist::Value(plist::Array{}), std::nullopt, "Service is not a dictionary!"},
      {"no entitlement", plist::Dictionary{{"Port", "1"}}, std::nullopt, "Service did not contain entitlement string"},
      {"entitlement not a string", plist::Dictionary{{"Entitlement", true}, {"Port", "1"}}, std::nullopt,
       "Service did not contain entitlement string"},
      {"properties read",
       service_entry("1", {{"UsesRemoteXPC", true},
                           {"Features", plist::Array{"a", 5, "b"}},
                           {"ServiceVersion", 2}}),
       RsdService{entitlement, 1, true, std::vector<std::string>{"a", "b"}, 2}, nullptr},
      {"properties of the wrong types",
       service_entry("1", {{"UsesRemoteXPC", "yes"},
                           {"Features", "a"},
                           {"ServiceVersion", std::uint64_t{1} << 63}}),
       RsdService{entitlement, 1, false, {}, {}}, nullptr},
      {"properties not a dictionary", plist::Dictionary{{"Entitlement", entitlement}, {"Port", "1"}, {"Properties", 1}},
       RsdService{entitlement, 1, false, {}, {}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the reply is read, so that a warning left by an earlier
    // case cannot satisfy the check below.
    test::LogCapture logs;
    auto handshake = RsdHandshake::from_reply(plist::Value(reply_with({{"svc", c.entry}})));
    ASSERT_TRUE(handshake) << handshake.error().debug();
    if (c.expected) {
      // This stops the test when the service is missing, before at() would throw on the absent
      // key.
      ASSERT_EQ(handshake->services.count("svc"), 1u);
      EXPECT_EQ(handshake->services.at("svc"), *c.expected);
    } else {
      EXPECT_TRUE(handshake->services.empty());
      EXPECT_TRUE(logs.contains(std::string("warning ") + c.warning));
    }
  }
}

// Pins the order of work in from_reply: Services is checked and read first, and only then do the
// version, UUID and Properties get their turn. The warning from a broken service is the evidence
// that the table had been read.
TEST(RsdReply, MissingTopLevelItemsFailAfterEveryServiceWasRead) {
  // The entry with port 70000 is there for its warning, which shows below that the services were
  // gone through before the missing key was reported. The valid entry beside it does not change
  // the outcome.
  const auto without = [](std::string_view key) {
    plist::Dictionary reply = reply_with({{"first", service_entry("1")}, {"broken", service_entry("70000")}});
    reply.erase(key);
    return plist::Value(std::move(reply));
  };
  // Replacing Services itself also removes the broken entry, so no port warning can be expected in
  // that case; the condition at the end of the loop leaves it out.
  const auto replacing = [](std::string_view key, plist::Value value) {
    plist::Dictionary reply = reply_with({{"broken", service_entry("70000")}});
    reply.set(std::string(key), std::move(value));
    return plist::Value(std::move(reply));
  };
  struct Case {
    const char* name;
    plist::Value reply;
    std::string message;
  };
  // A value of the wrong type is reported in the same words as an absent one. The version 1 << 63
  // is 9223372036854775808, one above the signed 64-bit maximum, and so counts as missing too.
  const Case cases[] = {
      {"reply not a dictionary", plist::Value(plist::Array{}), "missing Services dictionary in RSD handshake"},
      {"no Services", without("Services"), "missing Services dictionary in RSD handshake"},
      {"Services not a dictionary", replacing("Services", plist::Array{}), "missing Services dictionary in RSD handshake"},
      {"no MessagingProtocolVersion", without("MessagingProtocolVersion"),
       "missing MessagingProtocolVersion in RSD handshake"},
      {"MessagingProtocolVersion beyond signed 64 bits", replacing("MessagingProtocolVersion", std::uint64_t{1} << 63),
       "missing MessagingProtocolVersion in RSD handshake"},
      {"MessagingProtocolVersion as text", replacing("MessagingProtocolVersion", "7"),
       "missing MessagingProtocolVersion in RSD handshake"},
      {"no UUID", without("UUID"), "missing UUID in RSD handshake"},
      {"UUID not a string", replacing("UUID", plist::Data{1, 2}), "missing UUID in RSD handshake"},
      {"no Properties", without("Properties"), "missing Properties dictionary in RSD handshake"},
      {"Properties not a dictionary", replacing("Properties", "x"), "missing Properties dictionary in RSD handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    auto handshake = RsdHandshake::from_reply(c.reply);
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(handshake.error().message(), "unexpected response from device: " + c.message);
    // Every failure after the Services check comes once the whole table was read.
    if (c.message != "missing Services dictionary in RSD handshake") {
      EXPECT_TRUE(logs.contains("warning Service did not contain port string"));
    }
  }
}

// The reply also has an empty Services dictionary, so this shows as well that a phone offering no
// services gives a successful handshake, not an error.
TEST(RsdReply, MessageTypeIsNotChecked) {
  plist::Dictionary reply = reply_with({});
  reply.set("MessageType", "Whatever");
  EXPECT_TRUE(RsdHandshake::from_reply(plist::Value(reply)));
}

// The phone's reply on the root channel, as one XPC message in one DATA frame.
Bytes phone_reply(const plist::Dictionary& reply) {
  auto object = xpc::XPCObject::from_plist(plist::Value(reply));
  EXPECT_TRUE(object);
  return rxpc_test::data_frame(xpc::root_channel, rxpc_test::xpc_message(0x00000001, object->encode()));
}

TEST(RsdCreate, SendsTheHandshakeRequestAndReadsTheReplyPastEmptyMessages) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  // Three messages come before the real reply: an empty dictionary on the root channel, a message
  // without a body on the reply channel and another on the root channel. None holds a Services
  // table, so create must read on past them.
  const Bytes phone = rxpc_test::concat({
      rxpc_test::data_frame(xpc::root_channel, rxpc_test::xpc_message(0x1, rxpc_test::empty_dictionary_payload)),
      rxpc_test::data_frame(xpc::reply_channel, rxpc_test::xpc_message(0x00400001, {})),
      rxpc_test::data_frame(xpc::root_channel, rxpc_test::xpc_message(0x201, {})),
      phone_reply(reply_with({{"com.apple.coredevice.locationservice", service_entry("58783")}})),
  });
  // The phone's bytes must be queued before create runs: nothing writes to this end later, so a
  // create that found no reply could only wait.
  ASSERT_TRUE(test::run_coroutine(io, pair.second->write_all(phone)));
  auto handshake = test::run_coroutine(io, RsdHandshake::create(std::move(pair.first)));
  ASSERT_TRUE(handshake) << handshake.error().debug();
  EXPECT_EQ(handshake->services.at("com.apple.coredevice.locationservice").port, 58783);

  // After the opening's two messages on stream 1 comes the request.
  const auto sent = rxpc_test::data_written_on(pair.first_control.written(), xpc::root_channel);
  ASSERT_EQ(sent.size(), 3u);
  const Bytes& request = sent[2];
  // The slices below reach up to byte 24 and the body starts there, so a shorter message has to
  // stop the test here.
  ASSERT_GT(request.size(), 24u);
  // The first four bytes are the magic 0x29B00B92 and the next four the flags 0x00000101, both
  // little-endian.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x92, 0x0B, 0xB0, 0x29, 0x01, 0x01, 0x00, 0x00}));
  // Bytes 16 to 23 are the message identifier, 1 in little-endian. The body length in bytes 8 to
  // 15 is not compared.
  EXPECT_EQ(Bytes(request.begin() + 16, request.begin() + 24), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  auto object = xpc::XPCObject::decode(std::span(request).subspan(24));
  ASSERT_TRUE(object) << object.error().debug();
  const xpc::XPCDictionary* dictionary = object->to_dictionary();
  ASSERT_NE(dictionary, nullptr);

  // Comparing the keys as a list fixes their order on the wire as well as their names.
  std::vector<std::string> keys;
  for (const auto& entry : *dictionary) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "MessagingProtocolVersion", "UUID", "Properties", "Services"}));
  EXPECT_EQ(*dictionary->get("MessageType"), xpc::XPCObject("Handshake"));
  EXPECT_EQ(*dictionary->get("MessagingProtocolVersion"), xpc::XPCObject::uint64(7));
  const auto* uuid = dictionary->get("UUID")->as<xpc::XPCUuid>();
  ASSERT_NE(uuid, nullptr);
  // The UUID is checked only by the bits that mark a version 4 one: the high half of byte 6 is 4
  // and the top two bits of byte 8 are binary 10. A byte 8 of 0xB3, for example, shifts down to 2.
  EXPECT_EQ((*uuid)[6] >> 4, 4);
  EXPECT_EQ((*uuid)[8] >> 6, 2);
  EXPECT_EQ(*dictionary->get("Properties"),
            xpc::XPCObject(xpc::XPCDictionary{{"RemoteXPCVersionFlags", xpc::XPCObject::uint64(0x0100000000000006)},
                                              {"SensitivePropertiesVisible", xpc::XPCObject::boolean(true)}}));
  EXPECT_EQ(*dictionary->get("Services"), xpc::XPCObject(xpc::XPCDictionary{}));
}

// A tunnel whose connections are in-memory streams the test holds the other end of.
class MemoryTunnelStream : public tunnel::TunnelStream {
 public:
  // Takes over the inner stream and passes reads and writes through unchanged, so the bytes show
  // up in the memory pair the test still holds. The port is kept only for remote_port.
  MemoryTunnelStream(BoxedStream inner, std::uint16_t port) : inner_(std::move(inner)), port_(port) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->read_some(buffer);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await inner_->write_all(bytes);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  std::uint16_t local_port() const override { return 49152; }
  std::uint16_t remote_port() const override { return port_; }

 private:
  BoxedStream inner_;
  std::uint16_t port_;
};

// Stands in for the network stack with a single stream to give out. Built with a null stream, it
// refuses the connection instead.
class FakeStack : public tunnel::Stack {
 public:
  explicit FakeStack(BoxedStream next) : next_(std::move(next)) {}
  void set_max_segment_payload(std::uint16_t) override {}
  void start(asio::any_io_executor) override {}
  asio::awaitable<IoResult<std::unique_ptr<tunnel::TunnelStream>>> connect(std::uint16_t port) override {
    // Recorded before the refusal check, so a failed attempt leaves its port behind too. An empty
    // list therefore proves that connect was not called.
    ports.push_back(port);
    if (!next_) co_return std::unexpected(make_error_code(asio::error::connection_refused));
    co_return std::make_unique<MemoryTunnelStream>(std::move(next_), port);
  }

  std::vector<std::uint16_t> ports;

 private:
  BoxedStream next_;
};

// The uuid matters beyond this table: connect_plist sends it as the Label of its check-in request,
// which the check-in test compares.
RsdHandshake table() {
  RsdHandshake handshake;
  handshake.uuid = "9f1c2d3e-0000-4000-8000-000000000001";
  handshake.services["com.apple.coredevice.locationservice"] = RsdService{"e", 58783, true, {}, {}};
  handshake.services["com.apple.mobile.mobile_image_mounter.shim.remote"] = RsdService{"e", 58790, false, {}, {}};
  handshake.services["com.apple.portless"] = RsdService{"e", 0, true, {}, {}};
  return handshake;
}

// Runs connect_xpc on the table above; the client itself is dropped at once.
Result<void> connect_xpc(asio::io_context& io, std::string service, TunnelHandle tunnel) {
  const RsdHandshake handshake = table();
  // The closure needs a name because a coroutine lambda keeps its captures in the closure object,
  // not in the coroutine's frame. Both it and the locals it refers to must live until
  // run_coroutine returns the result.
  auto run = [&]() -> asio::awaitable<Result<void>> {
    auto client = co_await handshake.connect_xpc(service, tunnel);
    if (!client) co_return fail(client.error());
    co_return Result<void>{};
  };
  return test::run_coroutine(io, run());
}

// Runs connect_plist on the table above; the label of the connection it gives.
Result<std::string> connect_plist(asio::io_context& io, std::string service, TunnelHandle tunnel) {
  const RsdHandshake handshake = table();
  auto run = [&]() -> asio::awaitable<Result<std::string>> {
    auto connection = co_await handshake.connect_plist(service, tunnel);
    if (!connection) co_return fail(connection.error());
    // The label goes into the result before the connection is destroyed at the end of the
    // coroutine, so the caller gets text and no open connection.
    co_return connection->label();
  };
  return test::run_coroutine(io, run());
}

// The members depend on their order: the pair needs io, the stack takes the pair's first end and
// the tunnel takes the stack. After that move the tests use only the pair's control and second
// end. Each test gets a fresh fixture, so ports starts empty.
class RsdConnect : public ::testing::Test {
 protected:
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>(std::move(pair.first));
  TunnelHandle tunnel{stack};
};

TEST_F(RsdConnect, UnknownServiceOpensNoConnection) {
  auto xpc_client = connect_xpc(io, "com.apple.unknown", tunnel);
  ASSERT_FALSE(xpc_client);
  EXPECT_EQ(xpc_client.error().message(), "service not found");
  auto plist_client = connect_plist(io, "com.apple.unknown", tunnel);
  ASSERT_FALSE(plist_client);
  EXPECT_EQ(plist_client.error().message(), "service not found");
  EXPECT_TRUE(stack->ports.empty());
}

TEST_F(RsdConnect, PortZeroIsRefusedBeforeAnyConnection) {
  auto client = connect_xpc(io, "com.apple.portless", tunnel);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "unexpected response from device: port 0 for RSD service com.apple.portless");
  EXPECT_TRUE(stack->ports.empty());
}

// Uses a stack of its own with no stream in place of the fixture's. The recorded port shows that
// the service was looked up and the connection attempted before the error arose.
TEST_F(RsdConnect, RefusedConnectionIsASocketError) {
  auto refused = std::make_shared<FakeStack>(nullptr);
  auto client = connect_xpc(io, "com.apple.coredevice.locationservice", TunnelHandle(refused));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), K::Socket);
  EXPECT_EQ(refused->ports, std::vector<std::uint16_t>{58783});
}

// Nothing is written from the phone's end, so the opening has to complete without waiting for an
// answer.
TEST_F(RsdConnect, RemoteXpcServiceRunsTheOpening) {
  auto client = connect_xpc(io, "com.apple.coredevice.locationservice", tunnel);
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_EQ(stack->ports, std::vector<std::uint16_t>{58783});
  // The opening ends with the message of flags 0x201 on stream 1.
  const auto sent = rxpc_test::data_written_on(pair.first_control.written(), xpc::root_channel);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[1].begin() + 4, sent[1].begin() + 8), (Bytes{0x01, 0x02, 0x00, 0x00}));
}

// A length-prefixed XML property list, as the phone frames them.
Bytes plist_frame(const plist::Dictionary& dictionary) {
  // The prefix is the XML's size in four bytes, highest first: 300 bytes of XML would be preceded
  // by 00 00 01 2C.
  const std::string xml = plist::to_xml(plist::Value(dictionary));
  Bytes out{static_cast<std::uint8_t>(xml.size() >> 24), static_cast<std::uint8_t>(xml.size() >> 16),
            static_cast<std::uint8_t>(xml.size() >> 8), static_cast<std::uint8_t>(xml.size())};
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

// The client sends one request and then expects two answers, RSDCheckin before StartService. The
// first answer that does not fit decides the error, which is why some cases supply just one.
TEST(RsdCheckin, AnswersMustComeInOrder) {
  struct Case {
    const char* name;
    std::vector<plist::Dictionary> answers;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"both answers in order", {{{"Request", "RSDCheckin"}}, {{"Request", "StartService"}}}, std::nullopt},
      {"StartService first", {{{"Request", "StartService"}}, {{"Request", "RSDCheckin"}}},
       "RSDCheckin request field mismatch"},
      {"no Request in the first answer", {{{"Status", "OK"}}}, "missing Request field in RSDCheckin response"},
      {"Request not a string", {{{"Request", 1}}}, "missing Request field in RSDCheckin response"},
      {"no Request in the second answer", {{{"Request", "RSDCheckin"}}, {{"Error", "x"}}},
       "missing Request field in StartService response"},
      {"second answer names another request", {{{"Request", "RSDCheckin"}}, {{"Request", "RSDCheckin"}}},
       "StartService request field mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = make_memory_pair(io.get_executor());
    auto stack = std::make_shared<FakeStack>(std::move(pair.first));
    Bytes phone;
    // All the answers go out in a single write, so the client has to tell them apart by their
    // length prefixes.
    for (const auto& answer : c.answers) rxpc_test::append(phone, plist_frame(answer));
    ASSERT_TRUE(test::run_coroutine(io, pair.second->write_all(phone)));

    auto label = connect_plist(io, "com.apple.mobile.mobile_image_mounter.shim.remote", TunnelHandle(stack));
    EXPECT_EQ(stack->ports, std::vector<std::uint16_t>{58790});

    const Bytes& written = pair.first_control.written();
    ASSERT_GT(written.size(), 4u);
    // The four-byte length prefix is skipped to reach the XML. The request is checked in the
    // failing cases too, since it does not depend on the answers.
    auto request = plist::parse(std::span(written).subspan(4));
    ASSERT_TRUE(request) << request.error().reason;
    EXPECT_EQ(*request, plist::Value(plist::Dictionary{{"Label", "9f1c2d3e-0000-4000-8000-000000000001"},
                                                       {"ProtocolVersion", "2"},
                                                       {"Request", "RSDCheckin"}}));
    std::vector<std::string> keys;
    for (const auto& entry : *request->as<plist::Dictionary>()) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Label", "ProtocolVersion", "Request"}));

    // On success the first frame must account for everything written: a length of 300 would mean
    // 304 bytes with the prefix. The sum uses only the prefix's two low bytes, which is enough for
    // a request under 65536 bytes.
    if (!c.error) {
      ASSERT_TRUE(label) << label.error().debug();
      // Nothing more is exchanged: the connection now belongs to the service's client.
      EXPECT_EQ(written.size(), 4 + ((std::size_t{written[2]} << 8) | written[3]));
      continue;
    }
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().message(), "unexpected response from device: " + *c.error);
  }
}

}  // namespace
}  // namespace tethra
