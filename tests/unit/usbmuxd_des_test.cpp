#include <gtest/gtest.h>

#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/des.hpp"
#include "usbmuxd_test_support.hpp"
#include "log_capture.hpp"

namespace tethra::usbmuxd {
namespace {

using K = TethraError::Kind;
using plist::Data;
using plist::Dictionary;

// The resize pads as well as cuts: sized({2}, 9) is 02 followed by eight zeros, while a length
// below that of the head drops the end of the head.
Data sized(std::initializer_list<std::uint8_t> head, std::size_t length) {
  Data out(head);
  out.resize(length, 0);
  return out;
}

// A socket address of the given length whose address bytes count up from 1.
Data ipv4_sockaddr(std::uint8_t b0, std::uint8_t b1, std::size_t length) {
  // The first two bytes decide the layout: {16, 2} is a length followed by a family, {2, 0} starts
  // with the family. The next two are fixed filler here, as no expected value depends on them.
  Data out = sized({b0, b1, 0xF2, 0x7E}, length);
  // Offsets 4 to 7 receive 1, 2, 3, 4. The second bound keeps the writes inside the buffer when a
  // case asks for a truncated address.
  for (std::size_t i = 4; i < 8 && i < length; ++i) out[i] = static_cast<std::uint8_t>(i - 3);
  return out;
}

Data ipv6_sockaddr(std::uint8_t b0, std::uint8_t b1, std::size_t length) {
  Data out = sized({b0, b1, 0xF2, 0x7E}, length);
  // The IPv6 address starts at offset 8, after the four flow information bytes, which stay zero.
  // Offsets 8 to 23 receive 1 to 16, so the first group is 0x0102 and the last 0x0F10.
  for (std::size_t i = 8; i < 24 && i < length; ++i) out[i] = static_cast<std::uint8_t>(i - 7);
  return out;
}

// These two must match the bytes that ipv4_sockaddr and ipv6_sockaddr write; a change to either
// fill loop needs the same change here.
const auto v4 = asio::ip::make_address("1.2.3.4");
const auto v6 = asio::ip::make_address("102:304:506:708:90a:b0c:d0e:f10");

// Without an address the NetworkAddress key is absent, which is a different case from a key
// holding empty data. The tests cover both, and they give different errors.
Dictionary entry(std::uint64_t id, std::string type, std::string serial, std::optional<Data> address = std::nullopt) {
  Dictionary props{{"ConnectionType", type}};
  if (address) props.set("NetworkAddress", *address);
  props.set("SerialNumber", serial);
  return Dictionary{{"DeviceID", id}, {"MessageType", "Attached"}, {"Properties", props}};
}

// An error from either stage comes back unchanged, so callers can tell a badly shaped entry from
// an undecodable address by the error kind.
Result<UsbmuxdDevice> convert(const Dictionary& e) {
  auto record = DeviceListResponse::from_plist(plist::Value(e));
  if (!record) return fail(record.error());
  return record->into_usbmuxd_dev();
}

TEST(UsbmuxdDeviceList, NetworkAddressTable) {
  struct Case {
    std::string name;
    Data address;
    std::variant<Connection, std::string> expected;  // a connection, or the failure text
    std::string warning;                             // empty: none
  };
  const std::string v4_short = "IPv4 network address too short, expected 16 bytes";
  const std::string v6_short = "IPv6 network address too short, expected 28 bytes";
  const Case cases[] = {
      {"family-first IPv4", ipv4_sockaddr(2, 0, 16), Connection::network(v4), ""},
      {"family-first IPv4, longer", ipv4_sockaddr(2, 7, 20), Connection::network(v4), ""},
      {"family-first IPv4, short", ipv4_sockaddr(2, 0, 15), v4_short, "IPv4 address is less than 16 bytes"},
      {"length-first IPv4", ipv4_sockaddr(16, 2, 16), Connection::network(v4), ""},
      {"length-first IPv4, short", ipv4_sockaddr(16, 2, 8), v4_short, "IPv4 address is less than 16 bytes"},
      {"length 16 with another family", ipv4_sockaddr(16, 31, 16), Connection::unknown("Network 1F"),
       "Expected IPv4 family (02) but got 1F for length 0x10"},
      {"length 16 with another family, short", ipv4_sockaddr(16, 30, 8), Connection::unknown("Network 1E"),
       "Expected IPv4 family (02) but got 1E for length 0x10"},
      {"length-first IPv6", ipv6_sockaddr(28, 30, 28), Connection::network(v6), ""},
      {"length-first IPv6, short", ipv6_sockaddr(28, 30, 27), v6_short, "IPv6 address is less than 28 bytes"},
      {"length 28 with another family", ipv6_sockaddr(28, 2, 28), Connection::unknown("Network 02"),
       "Expected IPv6 family (1E) but got 02 for length 0x1C"},
      {"family-first IPv6", ipv6_sockaddr(30, 0, 28), Connection::network(v6), ""},
      {"family-first IPv6, short", ipv6_sockaddr(30, 0, 16), v6_short, "IPv6 address is less than 28 bytes"},
      {"unknown family", sized({0xAB, 2}, 28), Connection::unknown("Network AB"), "Unknown IP address protocol: AB"},
      {"below eight bytes", sized({2, 0}, 7), std::string("network address too short, expected at least 8 bytes"),
       "Device address bytes len < 8"},
      {"empty", {}, std::string("network address too short, expected at least 8 bytes"), "Device address bytes len < 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const auto result = convert(entry(5, "Network", "serial", c.address));
    if (const auto* connection = std::get_if<Connection>(&c.expected)) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(result->connection_type, *connection) << result->connection_type.describe();
      EXPECT_EQ(result->udid, "serial");
      EXPECT_EQ(result->device_id, 5u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), K::UnexpectedResponse);
      EXPECT_EQ(result.error().text(), std::get<std::string>(c.expected));
    }
    if (c.warning.empty()) {
      EXPECT_FALSE(logs.contains("warning")) << logs.lines().front();
    } else {
      EXPECT_TRUE(logs.contains("warning " + c.warning));
    }
  }
}

// None of these entries has an address, which shows that types other than "Network" do not need
// one. Matching is case-sensitive, and an unmatched type keeps its text.
TEST(UsbmuxdDeviceList, ConnectionTypes) {
  struct Case {
    std::string name;
    std::string type;
    Connection expected;
  };
  const Case cases[] = {
      {"USB", "USB", Connection::usb()},
      {"lower-case usb is not USB", "usb", Connection::unknown("usb")},
      {"unknown type kept as is", "Bluetooth", Connection::unknown("Bluetooth")},
      {"empty type", "", Connection::unknown("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = convert(entry(1, c.type, "abc"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->connection_type, c.expected);
  }
}

TEST(UsbmuxdDeviceList, NetworkEntryWithoutAddress) {
  test::LogCapture logs;
  const auto result = convert(entry(1, "Network", "abc"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "network device missing NetworkAddress field");
  EXPECT_TRUE(logs.contains("warning Device is network attached, but has no network info"));
}

TEST(UsbmuxdDeviceList, MalformedRepliesFailTheWholeList) {
  const Dictionary good = entry(1, "USB", "a");
  Dictionary no_props{{"DeviceID", 1}};
  Dictionary props_not_dict{{"DeviceID", 1}, {"Properties", "x"}};
  Dictionary no_serial{{"DeviceID", 1}, {"Properties", Dictionary{{"ConnectionType", "USB"}}}};
  Dictionary no_type{{"DeviceID", 1}, {"Properties", Dictionary{{"SerialNumber", "a"}}}};
  Dictionary serial_not_string{{"DeviceID", 1}, {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", 7}}}};
  // Address text is refused even when it reads as a valid address, because the field has to be of
  // the data type.
  Dictionary address_not_data{
      {"DeviceID", 1},
      {"Properties", Dictionary{{"ConnectionType", "Network"}, {"NetworkAddress", "10.0.0.1"}, {"SerialNumber", "a"}}}};
  struct Case {
    std::string name;
    Dictionary reply;
  };
  // Several rows put a good entry ahead of the bad one, to show that devices already converted are
  // not returned. 0x100000000 is the first value that no longer fits in 32 bits.
  const Case cases[] = {
      {"no DeviceList", Dictionary{{"MessageType", "Result"}}},
      {"DeviceList not an array", Dictionary{{"DeviceList", Dictionary{}}}},
      {"entry not a dictionary", Dictionary{{"DeviceList", plist::Array{good, 3}}}},
      {"no DeviceID", Dictionary{{"DeviceList", plist::Array{good, Dictionary{{"Properties", Dictionary{}}}}}}},
      {"DeviceID a string", Dictionary{{"DeviceList", plist::Array{entry(1, "USB", "a").set("DeviceID", "1")}}}},
      {"DeviceID negative", Dictionary{{"DeviceList", plist::Array{entry(1, "USB", "a").set("DeviceID", -1)}}}},
      {"DeviceID above 32 bits", Dictionary{{"DeviceList", plist::Array{entry(0x100000000, "USB", "a")}}}},
      {"no Properties", Dictionary{{"DeviceList", plist::Array{no_props}}}},
      {"Properties not a dictionary", Dictionary{{"DeviceList", plist::Array{props_not_dict}}}},
      {"no SerialNumber", Dictionary{{"DeviceList", plist::Array{no_serial}}}},
      {"no ConnectionType", Dictionary{{"DeviceList", plist::Array{no_type}}}},
      {"SerialNumber not a string", Dictionary{{"DeviceList", plist::Array{serial_not_string}}}},
      {"NetworkAddress not data", Dictionary{{"DeviceList", plist::Array{address_not_data}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = devices_from_reply(c.reply);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::Plist);
    EXPECT_EQ(result.error().message(), "io on plist");
  }
}

// Entry 2 has no address, and entry 4 has 9 bytes, enough for the eight-byte minimum but not for
// the 16 of IPv4. Both vanish without an error and the others keep their order. 0xFFFFFFFF is the
// largest DeviceID that fits.
TEST(UsbmuxdDeviceList, UndecodableEntriesAreLeftOutInOrder) {
  const Dictionary reply{{"DeviceList", plist::Array{
                                            entry(1, "USB", "first"),
                                            entry(2, "Network", "no-address"),
                                            entry(3, "Network", "second", ipv4_sockaddr(16, 2, 16)),
                                            entry(4, "Network", "short", sized({2}, 9)),
                                            entry(0xFFFFFFFF, "Wireless", "third"),
                                        }}};
  const auto result = devices_from_reply(reply);
  ASSERT_TRUE(result);
  const std::vector<UsbmuxdDevice> expected = {
      {Connection::usb(), "first", 1},
      {Connection::network(v4), "second", 3},
      {Connection::unknown("Wireless"), "third", 0xFFFFFFFF},
  };
  EXPECT_EQ(*result, expected);
}

// The array may be empty but must be present; a reply without DeviceList is an error in the
// malformed cases.
TEST(UsbmuxdDeviceList, EmptyListIsNoError) {
  const auto result = devices_from_reply(Dictionary{{"DeviceList", plist::Array{}}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace tethra::usbmuxd
