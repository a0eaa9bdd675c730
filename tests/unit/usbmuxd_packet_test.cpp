#include <gtest/gtest.h>

#include "tethra/plist/plist.hpp"
#include "tethra/usbmuxd/raw_packet.hpp"
#include "usbmuxd_test_support.hpp"

namespace tethra::usbmuxd {
namespace {

using test::Bytes;
using K = TethraError::Kind;

// {"Number": 0} as a binary property list.
const Bytes binary_number_zero = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x56, 0x4e, 0x75, 0x6d, 0x62, 0x65, 0x72, 0x10,
    0x00, 0x08, 0x0b, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14};

// Copies header_size bytes whatever the size of the input, so the caller must have checked that b
// is at least that long.
std::array<std::uint8_t, header_size> header_bytes(const Bytes& b) {
  std::array<std::uint8_t, header_size> out{};
  std::copy_n(b.begin(), header_size, out.begin());
  return out;
}

// The first and last words have four different bytes each, so a wrong byte order or swapped fields
// would show: 0x01020304 must go out as 04 03 02 01.
TEST(UsbmuxdPacket, HeaderIsFourLittleEndianWords) {
  const PacketHeader header{0x01020304, 1, 8, 0xA0B0C0D0};
  const auto bytes = encode_header(header);
  const Bytes expected = {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
                          0x08, 0x00, 0x00, 0x00, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(decode_header(bytes), header);
}

TEST(UsbmuxdPacket, PacketCarriesXmlBodyAndItsLength) {
  const plist::Dictionary request{{"MessageType", "ListDevices"}};
  auto packet = RawPacket::make(request, 1, 8, 7);
  ASSERT_TRUE(packet);
  const std::string xml = plist::to_xml(plist::Value(request));
  EXPECT_EQ(packet->body, xml);
  // The size field counts the header too, so a body of 100 bytes is announced as 116.
  EXPECT_EQ(packet->header, (PacketHeader{static_cast<std::uint32_t>(xml.size() + 16), 1, 8, 7}));

  const Bytes encoded = packet->encode();
  ASSERT_EQ(encoded.size(), xml.size() + 16);
  EXPECT_EQ(decode_header(header_bytes(encoded)), packet->header);
  EXPECT_EQ(std::string(encoded.begin() + 16, encoded.end()), xml);
}

TEST(UsbmuxdPacket, TextThatXmlCannotCarryIsRefused) {
  // A UDID is sent back as the daemon listed it; one that is not UTF-8 must not go out garbled.
  const auto invalid = RawPacket::make({{"PairRecordID", std::string("ab\xff")}}, 1, 8, 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), K::Utf8);
  // The byte 0x01 is valid UTF-8, so it passes the encoding check that stops 0xFF, but XML 1.0 has
  // no way to carry it. Hence the different error kind.
  const auto control = RawPacket::make({{"PairRecordID", std::string("ab\x01")}}, 1, 8, 0);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().kind(), K::Plist);
}

TEST(UsbmuxdPacket, ReplySizeIsCheckedBeforeAnythingIsRead) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::optional<std::uint32_t> body_length;  // empty: rejected
  };
  // The body length is the size minus 16. A size of 15 has to be rejected before that subtraction,
  // which would wrap around to a huge unsigned number. The cap applies to the whole packet, so the
  // largest body is 16 bytes smaller than the cap.
  const Case cases[] = {
      {"header only", 16, 0},
      {"one byte of body", 17, 1},
      {"zero", 0, std::nullopt},
      {"one short of a header", 15, std::nullopt},
      {"at the cap", max_reply_size, max_reply_size - 16},
      {"one above the cap", max_reply_size + 1, std::nullopt},
      {"largest 32-bit size", 0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = reply_body_length(encode_header({c.size, 1, 8, 0}));
    if (c.body_length) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.body_length);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), K::UnexpectedResponse);
    }
  }
}

TEST(UsbmuxdPacket, ReplyHeaderFieldsOtherThanSizeAreIgnored) {
  // Version, message and tag hold values unlike those of a normal reply, yet the length is still
  // 20 - 16 = 4.
  const auto result = reply_body_length(encode_header({20, 99, 1234, 0xFFFFFFFF}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 4u);
}

TEST(UsbmuxdPacket, ReplyDecodesAtEverySplit) {
  const plist::Dictionary reply{{"MessageType", "Result"}, {"Number", 0}};
  Bytes bytes = test::muxer_reply(reply, 3);
  const std::size_t total = bytes.size();
  for (std::size_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE(cut);
    auto step = decode_reply(std::span(bytes).first(cut));
    ASSERT_TRUE(step);
    ASSERT_TRUE(std::holds_alternative<Incomplete>(*step));
    EXPECT_EQ(std::get<Incomplete>(*step).needed, cut < 16 ? 16 : total);
  }
  bytes.push_back(0xEE);  // the start of whatever follows
  auto step = decode_reply(bytes);
  ASSERT_TRUE(step);
  const auto* decoded = std::get_if<DecodedReply>(&*step);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->consumed, total);
  EXPECT_EQ(decoded->dictionary, reply);
}

TEST(UsbmuxdPacket, ReplyBodies) {
  struct Case {
    std::string name;
    Bytes body;
    std::optional<plist::Dictionary> expected;  // empty: a Plist error
  };
  const Case cases[] = {
      {"binary property list", binary_number_zero, plist::Dictionary{{"Number", 0}}},
      {"xml property list", test::bytes_of(plist::to_xml(plist::Value(plist::Dictionary{{"Number", 3}}))),
       plist::Dictionary{{"Number", 3}}},
      {"array at the top", test::bytes_of(plist::to_xml(plist::Value(plist::Array{1, 2}))), std::nullopt},
      {"empty body", {}, std::nullopt},
      {"not a property list", test::bytes_of("hello"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_reply(test::muxer_packet(c.body));
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(std::get<DecodedReply>(*result).dictionary, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), K::Plist);
    }
  }
}

TEST(UsbmuxdPacket, OversizedReplyIsRefusedFromItsHeaderAlone) {
  // Just the 16 header bytes are supplied. If the cap were not checked first, the result would be
  // a request for 16777217 bytes instead of an error.
  auto result = decode_reply(encode_header({max_reply_size + 1, 1, 8, 0}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "unexpected response from device: usbmuxd reply size 16777217 exceeds the limit of 16777216 bytes");
}

}  // namespace
}  // namespace tethra::usbmuxd
