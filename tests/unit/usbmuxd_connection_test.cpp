#include <gtest/gtest.h>

#include "test_certs.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "usbmuxd_test_support.hpp"
#include "log_capture.hpp"

namespace tethra::usbmuxd {
namespace {

using plist::Dictionary;
using test::Bytes;
using test::run;
using test::Script;
using K = TethraError::Kind;

const Dictionary empty_list{{"DeviceList", plist::Array{}}};

UsbmuxdConnection connection_over(const std::shared_ptr<Script>& script, std::uint32_t tag = 0) {
  return UsbmuxdConnection(test::scripted_stream(script), tag);
}

std::shared_ptr<Script> replying(Bytes incoming) {
  auto script = std::make_shared<Script>();
  script->incoming = std::move(incoming);
  return script;
}

// The one packet a request wrote: its header, and its body read back.
struct Sent {
  PacketHeader header;
  Dictionary body;
};

Sent sent_packet(const Bytes& written) {
  EXPECT_GE(written.size(), header_size);
  std::array<std::uint8_t, header_size> head{};
  std::copy_n(written.begin(), header_size, head.begin());
  auto body = plist::parse(std::span(written).subspan(header_size));
  EXPECT_TRUE(body);
  return Sent{decode_header(head), body && body->is<Dictionary>() ? *body->as<Dictionary>() : Dictionary{}};
}

TEST(UsbmuxdConnection, ListDevicesSendsOnePacketWithTheTag) {
  auto script = replying(test::muxer_reply(empty_list));
  auto connection = connection_over(script, 0x11223344);
  const auto devices = run(connection.list_devices());
  ASSERT_TRUE(devices) << devices.error().debug();
  EXPECT_TRUE(devices->empty());

  const Dictionary request{{"MessageType", "ListDevices"}, {"ClientVersionString", "tethra-lib"}, {"kLibUSBMuxVersion", 3}};
  const std::string xml = plist::to_xml(plist::Value(request));
  Bytes expected;
  test::append(expected, encode_header({static_cast<std::uint32_t>(16 + xml.size()), 1, 8, 0x11223344}));
  test::append(expected, test::bytes_of(xml));
  EXPECT_EQ(script->written(), expected);
  EXPECT_EQ(sent_packet(script->written()).body, request);  // key order included
}

TEST(UsbmuxdConnection, ReplyIsReadAtEverySplit) {
  const Dictionary reply{{"DeviceList", plist::Array{Dictionary{
                                            {"DeviceID", 9},
                                            {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "abc"}}},
                                        }}}};
  const Bytes bytes = test::muxer_reply(reply);
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto script = replying(bytes);
    script->first_read = cut;
    auto connection = connection_over(script);
    const auto devices = run(connection.list_devices());
    ASSERT_TRUE(devices) << devices.error().debug();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0], (UsbmuxdDevice{Connection::usb(), "abc", 9}));
  }
}

TEST(UsbmuxdConnection, FailureAtEveryStepIsASocketError) {
  // Operations: write the request, read the header, read the body.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto script = replying(test::muxer_reply(empty_list));
    script->fail_operation = step;
    auto connection = connection_over(script);
    const auto devices = run(connection.list_devices());
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), K::Socket);
    EXPECT_EQ(devices.error().message(), "device socket io failed");
  }
}

TEST(UsbmuxdConnection, ReplyEndingEarlyIsASocketError) {
  const Bytes bytes = test::muxer_reply(empty_list);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    auto script = replying(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    auto connection = connection_over(script);
    const auto devices = run(connection.list_devices());
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), K::Socket);
  }
}

TEST(UsbmuxdConnection, BadReplySizeStopsBeforeTheBody) {
  struct Case {
    std::string name;
    std::uint32_t size;
  };
  const Case cases[] = {{"below the header", 8}, {"above the cap", max_reply_size + 1}, {"largest", 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    test::append(bytes, encode_header({c.size, 1, 8, 0}));
    auto script = replying(bytes);
    auto connection = connection_over(script);
    const auto reply = run(connection.read_plist());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(script->operations(), 1);
  }
}

TEST(UsbmuxdConnection, ListDevicesWithoutDeviceListIsAPlistError) {
  auto script = replying(test::muxer_reply(Dictionary{{"MessageType", "Result"}, {"Number", 0}}));
  auto connection = connection_over(script);
  const auto devices = run(connection.list_devices());
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), K::Plist);
}

TEST(UsbmuxdConnection, ConnectSendsThePortByteSwapped) {
  EXPECT_EQ(swap_port_bytes(62078), 32498);
  EXPECT_EQ(swap_port_bytes(0x0102), 0x0201);

  Bytes incoming = test::muxer_reply(Dictionary{{"MessageType", "Result"}, {"Number", 0}});
  test::append(incoming, test::bytes_of("phone"));
  auto script = replying(incoming);
  auto connection = connection_over(script, 4);
  auto device = run(std::move(connection).connect_to_device(7, 62078, "trovia"));
  ASSERT_TRUE(device) << device.error().debug();
  EXPECT_EQ(device->label(), "trovia");
  EXPECT_FALSE(device->udid());

  const Sent sent = sent_packet(script->written());
  EXPECT_EQ(sent.header.tag, 4u);
  const Dictionary request{{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}};
  EXPECT_EQ(sent.body, request);

  // What follows the reply on the same socket is the phone service's.
  auto stream = device->take_socket();
  ASSERT_TRUE(stream);
  std::array<std::uint8_t, 5> rest{};
  ASSERT_TRUE(run(read_exact(**stream, rest)));
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "phone");
}

TEST(UsbmuxdConnection, ConnectResultCodes) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::optional<std::string> message;  // empty: success
  };
  const Case cases[] = {
      {"zero", {{"Number", 0}}, std::nullopt},
      {"one", {{"Number", 1}}, "bad command"},
      {"two", {{"Number", 2}}, "bad device"},
      {"three", {{"Number", 3}}, "device refused connection"},
      {"six", {{"Number", 6}}, "usb bad version"},
      {"four", {{"Number", 4}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {"negative", {{"Number", -1}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {"above 63 bits", {{"Number", std::uint64_t{1} << 63}},
       "unexpected response from device: unknown usbmuxd connect error code"},
      {"string", {{"Number", "0"}}, "unexpected response from device: missing Number field in usbmuxd connect response"},
      {"missing", {{"MessageType", "Result"}},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto direct = connect_result(c.reply);
    auto script = replying(test::muxer_reply(c.reply));
    auto device = run(connection_over(script).connect_to_device(1, 1, "trovia"));
    if (!c.message) {
      EXPECT_TRUE(direct);
      EXPECT_TRUE(device);
      continue;
    }
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), *c.message);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), *c.message);
  }
  EXPECT_EQ(connect_result({{"Number", 3}}).error().kind(), K::Usbmuxd);
}

TEST(UsbmuxdConnection, PairRecordReplies) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::string text;
  };
  const Case cases[] = {
      {"missing", {{"MessageType", "Result"}, {"Number", 2}}, "missing PairRecordData in pair record response"},
      {"a string", {{"PairRecordData", "abc"}}, "missing PairRecordData in pair record response"},
      {"not a pairing record", {{"PairRecordData", plist::Data{1, 2, 3}}}, "failed to parse raw pairing file from bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = replying(test::muxer_reply(c.reply));
    auto connection = connection_over(script, 2);
    const auto record = run(connection.get_pair_record("00008030-0011"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(record.error().text(), c.text);
    const Dictionary request{{"MessageType", "ReadPairRecord"}, {"PairRecordID", "00008030-0011"}};
    EXPECT_EQ(sent_packet(script->written()).body, request);
  }
}

// A pairing record as the daemon stores it, for the given material and host identifier.
plist::Data record_bytes(const test::PairingMaterial& material, const std::string& host_id) {
  auto data = [](const std::string& text) { return plist::Data(text.begin(), text.end()); };
  const Dictionary record{
      {"DeviceCertificate", data(material.device.cert_pem())}, {"HostPrivateKey", data(material.host.key_pem())},
      {"HostCertificate", data(material.host.cert_pem())},     {"RootPrivateKey", data(material.root.key_pem())},
      {"RootCertificate", data(material.root.cert_pem())},     {"SystemBUID", "buid"},
      {"HostID", host_id},                                     {"WiFiMACAddress", "aa:bb:cc:dd:ee:ff"},
  };
  return data(plist::to_xml(plist::Value(record)));
}

// Records are kept by the bytes of the reply they came in, which must never hand one record out
// for another, nor hide a reply that fails.
TEST(UsbmuxdConnection, EachPairRecordReplyGivesItsOwnRecord) {
  const auto material = test::make_pairing_material();
  const auto other = test::make_pairing_material();
  struct Case {
    std::string name;
    Dictionary reply;
    std::optional<std::string> host_id;  // empty: the read fails
    Bytes host_certificate = {};
  };
  const Case cases[] = {
      {"first record", {{"PairRecordData", record_bytes(material, "host-1")}}, "host-1", material.host.der()},
      {"another host identifier", {{"PairRecordData", record_bytes(material, "host-2")}}, "host-2", material.host.der()},
      {"the first again", {{"PairRecordData", record_bytes(material, "host-1")}}, "host-1", material.host.der()},
      {"other certificates", {{"PairRecordData", record_bytes(other, "host-1")}}, "host-1", other.host.der()},
      {"no record any more", {{"MessageType", "Result"}, {"Number", 2}}, std::nullopt},
      {"the first once more", {{"PairRecordData", record_bytes(material, "host-1")}}, "host-1", material.host.der()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = replying(test::muxer_reply(c.reply));
    auto connection = connection_over(script);
    const auto record = run(connection.get_pair_record("00008030-0011"));
    // The daemon is asked every time.
    EXPECT_EQ(*sent_packet(script->written()).body.get_string("MessageType"), "ReadPairRecord");
    if (!c.host_id) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record) << record.error().debug();
    EXPECT_EQ(record->HostID, *c.host_id);
    EXPECT_EQ(record->HostCertificate, c.host_certificate);
  }
}

TEST(UsbmuxdConnection, DebugLogsNeverShowThePairingRecord) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nTUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3\n-----END PRIVATE KEY-----\n";
  const Dictionary record{{"HostPrivateKey", plist::Data(key.begin(), key.end())}, {"HostID", "host-id"}};
  const std::string xml = plist::to_xml(plist::Value(record));
  const Dictionary reply{{"PairRecordData", plist::Data(xml.begin(), xml.end())}, {"Note", key}};

  test::LogCapture logs;
  auto script = replying(test::muxer_reply(reply));
  auto connection = connection_over(script);
  (void)run(connection.get_pair_record("abc"));

  const auto body = test::muxer_reply(reply).size() - header_size;
  EXPECT_TRUE(logs.contains("debug Getting pair record for abc"));
  EXPECT_TRUE(logs.contains("debug Reading " + std::to_string(body) + " bytes from muxer"));
  EXPECT_TRUE(logs.contains("debug Read from muxer: "));
  for (const auto& line : logs.lines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(line.find("TUlJRXZRSUJBREFO"), std::string::npos);
    EXPECT_EQ(line.find("host-id"), std::string::npos);
  }
}

}  // namespace
}  // namespace tethra::usbmuxd
