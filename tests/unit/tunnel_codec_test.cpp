/*
 * Checks the tunnel's packet codecs byte by byte: IPv6 headers, the length that cuts packets out
 * of a byte stream, the Internet checksum, and TCP headers with their options. Encoders are held
 * against literal bytes as well as decoded again, since a round trip alone would pass if both
 * directions shared a mistake. Decoders yield either a value or a reason, and the rejection tests
 * match the reason's exact text, so rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include "tethra/tunnel/ipv6.hpp"
#include "tethra/tunnel/tcp_segment.hpp"

namespace tethra::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Results differ only in the last byte, so swapping or changing an address alters as little as
// possible.
Ipv6Address address(std::uint8_t last) {
  Ipv6Address a{0xfd, 0x00};
  a[15] = last;
  return a;
}

TEST(Ipv6Header, RoundTripsEveryField) {
  Ipv6Header h;
  h.traffic_class = 0xAB;
  h.flow_label = 0xCDEF1;
  h.payload_length = 0x1234;
  h.next_header = ip_protocol_tcp;
  h.hop_limit = 7;
  h.source = address(1);
  h.destination = address(2);
  std::array<std::uint8_t, ipv6_header_size> bytes{};
  encode_ipv6_header(h, bytes);
  // The fields straddle byte borders: version 6 and traffic class 0xAB give 6A B_, and the flow
  // label 0xCDEF1 fills the rest as _C DE F1. A wrong shift shows up in one of these four bytes.
  EXPECT_EQ(bytes[0], 0x6A);
  EXPECT_EQ(bytes[1], 0xBC);
  EXPECT_EQ(bytes[2], 0xDE);
  EXPECT_EQ(bytes[3], 0xF1);
  EXPECT_EQ(bytes[4], 0x12);
  EXPECT_EQ(bytes[5], 0x34);
  // Only the header is passed although payload_length says 0x1234, so decoding must not demand
  // that the payload is present.
  auto decoded = decode_ipv6_header(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, h);
}

TEST(Ipv6Header, RejectsShortAndForeignHeaders) {
  Bytes v4(40, 0);
  v4[0] = 0x45;
  // Each input has a single defect: the 39 bytes carry version 6, and the 40-byte one is long
  // enough but starts with version 4.
  EXPECT_EQ(decode_ipv6_header(Bytes(39, 0x60)).error(), "IPv6 header shorter than 40 bytes");
  EXPECT_EQ(decode_ipv6_header(v4).error(), "IPv6 version is not 6");
}

TEST(PacketFraming, DelimitsByTheHeadersOwnLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> length;  // nullopt: incomplete
  };
  // The IPv6 field counts the payload only, so 0x0102 gives 40 + 258 = 298, while IPv4's total
  // already includes its header. A length is reported as soon as its field is readable, even if
  // the packet is not all there; the caller must still compare it with the bytes it holds.
  const Case cases[] = {
      {"nothing yet", {}, std::nullopt},
      {"IPv6 before the length field", {0x60, 0, 0, 0, 0}, std::nullopt},
      {"IPv6 header only", {0x60, 0, 0, 0, 0x00, 0x00}, 40},
      {"IPv6 with payload", {0x60, 0, 0, 0, 0x01, 0x02}, 40 + 0x102},
      {"IPv6 largest", {0x60, 0, 0, 0, 0xFF, 0xFF}, 40 + 0xFFFF},
      {"IPv4 before the length field", {0x45, 0, 0}, std::nullopt},
      {"IPv4 total length", {0x45, 0, 0x00, 0x54}, 0x54},
      {"IPv4 with options", {0x46, 0, 0x00, 0x18}, 0x18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto length = next_packet_length(c.bytes);
    // Tests for an error only. A missing length is a success holding nullopt, which the next line
    // compares.
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(*length, c.length);
  }
}

TEST(PacketFraming, NotAnIpPacketIsAnError) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view reason;
  };
  // Version 0 is refused from a single byte, so a bad stream is not mistaken for an incomplete
  // one. The low nibble counts 4-byte words: 0x44 means 16 bytes of header, and 0x45 means 20,
  // more than the total of 0x10.
  const Case cases[] = {
      {"version 5", {0x50, 0, 0, 0}, "IP version is neither 4 nor 6"},
      {"version 0", {0x00}, "IP version is neither 4 nor 6"},
      {"IPv4 header length 16", {0x44, 0, 0x00, 0x54}, "IPv4 header length below 20 bytes"},
      {"IPv4 total below header", {0x45, 0, 0x00, 0x10}, "IPv4 total length shorter than its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto length = next_packet_length(c.bytes);
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error(), c.reason);
  }
}

// The RFC 1071 reference: big-endian 16-bit words, end-around carry, complement.
std::uint16_t reference_checksum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t word = static_cast<std::uint32_t>(bytes[i]) << 8;
    // An odd last byte is the high half of a word padded with zero.
    if (i + 1 < bytes.size()) word |= bytes[i + 1];
    sum += word;
    // One fold per word is enough: the largest sum, 0xFFFF + 0xFFFF = 0x1FFFE, folds to 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

TEST(Checksum, MatchesTheReferenceAtEveryLength) {
  Bytes bytes;
  // Checking before the push makes the first round the empty input and covers both odd and even
  // lengths up to 199.
  for (std::size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(checksum_finish(checksum_partial(bytes)), reference_checksum(bytes));
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 0xF1));
  }
  // All-ones words produce a carry at nearly every addition, which tests the carry handling over a
  // long input.
  EXPECT_EQ(checksum_finish(checksum_partial(Bytes(4096, 0xFF))), reference_checksum(Bytes(4096, 0xFF)));
}

TEST(Checksum, TcpPseudoHeaderCoversAddressesLengthAndProtocol) {
  Bytes segment = {0xC3, 0x50, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0, 'h', 'i', '!'};
  Bytes pseudo;
  for (auto b : address(1)) pseudo.push_back(b);
  for (auto b : address(2)) pseudo.push_back(b);
  // Completes the 40-byte pseudo-header: a 32-bit length, three zero bytes and the protocol. The
  // 23-byte segment fits the last length byte, and its odd size also tests the padding.
  pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(segment.size()), 0, 0, 0, ip_protocol_tcp});
  Bytes whole = pseudo;
  whole.insert(whole.end(), segment.begin(), segment.end());
  const std::uint16_t checksum = tcp_checksum(address(1), address(2), segment);
  EXPECT_EQ(checksum, reference_checksum(whole));

  // The field had to be zero while the sum was taken. With the complement stored there, high byte
  // first, the words add up to 0xFFFF, whose complement is zero.
  segment[16] = static_cast<std::uint8_t>(checksum >> 8);
  segment[17] = static_cast<std::uint8_t>(checksum);
  EXPECT_EQ(tcp_checksum(address(1), address(2), segment), 0) << "a filled-in checksum verifies to zero";
  EXPECT_NE(tcp_checksum(address(1), address(3), segment), 0) << "another destination breaks it";
  segment[21] ^= 1;
  EXPECT_NE(tcp_checksum(address(1), address(2), segment), 0) << "a flipped payload bit breaks it";
}

TEST(TcpHeader, EncodesSynOptionsAndRoundTrips) {
  TcpHeader h;
  h.source_port = 50000;
  h.destination_port = 58783;
  h.seq = 0x01020304;
  h.ack = 0xA0B0C0D0;
  h.flags = tcp_flag::syn | tcp_flag::ack;
  h.window = 0xFFFF;
  h.urgent = 0;
  h.mss = 15940;
  h.window_scale = 5;
  // 20 fixed bytes, 4 for the MSS, and 3 for the window scale with one NOP in front to keep the
  // header a multiple of four.
  ASSERT_EQ(tcp_header_size(h), 28u);
  Bytes bytes(28);
  encode_tcp_header(h, bytes);
  // 0x70 is a data offset of seven words, 0x12 is SYN with ACK, and 0x3E44 is 15940.
  const Bytes expected = {0xC3, 0x50, 0xE5, 0x9F, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x70, 0x12,
                          0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x3E, 0x44, 0x01, 0x03, 0x03, 0x05};
  EXPECT_EQ(bytes, expected);
  auto decoded = decode_tcp_header(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, h);
  EXPECT_EQ(decoded->header_length, 28u);
}

TEST(TcpHeader, EncodesSelectiveAcknowledgementAndRoundTrips) {
  TcpHeader syn;
  syn.flags = tcp_flag::syn;
  syn.mss = 1220;
  syn.window_scale = 5;
  syn.sack_permitted = true;
  // SACK permitted takes two bytes, and two NOPs pad it to four: 20 + 4 + 4 + 4.
  ASSERT_EQ(tcp_header_size(syn), 32u);
  Bytes syn_bytes(32);
  encode_tcp_header(syn, syn_bytes);
  EXPECT_EQ(Bytes(syn_bytes.begin() + 20, syn_bytes.end()),
            (Bytes{0x02, 0x04, 0x04, 0xC4, 0x01, 0x03, 0x03, 0x05, 0x01, 0x01, 0x04, 0x02}));
  auto decoded = decode_tcp_header(syn_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->header, syn);

  TcpHeader ack;
  ack.flags = tcp_flag::ack;
  ack.ack = 100;
  ack.sack_count = 2;
  ack.sack[0] = {0x01020304, 0x05060708};
  ack.sack[1] = {0xFFFFFF00, 0x00000010};  // across the wrap of the sequence space
  // Two NOPs, kind and length, then eight bytes per block: 20 + 2 + 2 + 16. The length byte 0x12
  // is 18 because it leaves out the NOPs.
  ASSERT_EQ(tcp_header_size(ack), 40u);
  Bytes ack_bytes(40);
  encode_tcp_header(ack, ack_bytes);
  EXPECT_EQ(ack_bytes[12], 0xA0) << "ten words of header";
  EXPECT_EQ(Bytes(ack_bytes.begin() + 20, ack_bytes.end()),
            (Bytes{0x01, 0x01, 0x05, 0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0x00,
                   0x00, 0x00, 0x00, 0x10}));
  decoded = decode_tcp_header(ack_bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->header, ack);
  EXPECT_EQ(decoded->header.sack_blocks().size(), 2u);

  // The data offset has four bits, so a header cannot exceed 15 words, or 60 bytes; raising the
  // block limit adds eight bytes per block.
  ack.sack_count = tcp_max_sack_blocks;
  EXPECT_LE(tcp_header_size(ack), tcp_max_header_size);
}

TEST(TcpHeader, DecodesOptionListsOfOtherStacks) {
  // Linux's SYN-ACK: MSS, SACK permitted, timestamps, NOP, window scale.
  Bytes linux_syn_ack = {0xE5, 0x9F, 0xC3, 0x50, 0, 0, 0, 9, 0, 0, 0, 1, 0xA0, 0x12, 0xFF, 0xC4, 0, 0, 0, 0,
                         0x02, 0x04, 0x05, 0xB4, 0x04, 0x02, 0x08, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x03, 0x03, 0x07};
  auto decoded = decode_tcp_header(linux_syn_ack);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->header_length, 40u);
  EXPECT_EQ(decoded->header.mss, 1460);
  // The window scale sits behind the ten-byte timestamps option, so reading it shows that the
  // parser steps over that option by its length.
  EXPECT_EQ(decoded->header.window_scale, 7);
  EXPECT_TRUE(decoded->header.sack_permitted);
  EXPECT_TRUE(decoded->header.has(tcp_flag::syn));
  EXPECT_TRUE(decoded->header.has(tcp_flag::ack));
  EXPECT_FALSE(decoded->header.has(tcp_flag::fin));

  // End-of-options stops the parse even with bytes behind it.
  Bytes ended = {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x10, 0, 1, 0, 0, 0, 0, 0x00, 0x02, 0x04, 0x05};
  decoded = decode_tcp_header(ended);
  // Parsing on would meet an MSS option claiming four bytes with only three left, and fail.
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->header.mss);
}

TEST(TcpHeader, RejectsMalformedHeaders) {
  auto header_with_options = [](Bytes options) {
    Bytes b = {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 1, 0, 0, 0, 0};
    // Derives the data offset from the options, whose size must be a multiple of four: four bytes
    // give (24 / 4) << 4 = 0x60.
    b[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
    b.insert(b.end(), options.begin(), options.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view reason;
  };
  Bytes offset_beyond = header_with_options({});
  // Claims 24 bytes where only 20 exist; the 0x40 below claims 16, less than the fixed header.
  offset_beyond[12] = 0x60;
  Bytes offset_low = header_with_options({});
  offset_low[12] = 0x40;
  // A length counts its own kind and length bytes, so it is at least two; accepting zero would
  // keep the parser on the same option forever. The MSS and window scale rows stay within bounds,
  // so only the check of their own fixed length can refuse them.
  const Case cases[] = {
      {"shorter than 20", Bytes(19, 0), "TCP header shorter than 20 bytes"},
      {"data offset below 5", offset_low, "TCP data offset below 5"},
      {"data offset beyond the segment", offset_beyond, "TCP data offset beyond the segment"},
      {"option without length", header_with_options({0x01, 0x01, 0x01, 0x08}), "TCP option without length"},
      {"option length zero", header_with_options({0x08, 0x00, 0x01, 0x01}), "TCP option length out of bounds"},
      {"option longer than the header", header_with_options({0x08, 0x09, 0x00, 0x00}), "TCP option length out of bounds"},
      {"MSS of length 3", header_with_options({0x02, 0x03, 0x05, 0x01}), "TCP MSS option length != 4"},
      {"window scale of length 4", header_with_options({0x03, 0x04, 0x05, 0x01}), "TCP window scale option length != 3"},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_tcp_header(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.reason);
  }

  // Malformed selective acknowledgements are only advice left out: the segment still counts.
  const Bytes sack_options[] = {{0x04, 0x03, 0x00, 0x01}, {0x01, 0x01, 0x05, 0x02}, {0x05, 0x06, 0, 0, 0, 1, 0x01, 0x01}};
  // The rows are SACK permitted with length 3 instead of 2, a block list without blocks, and one
  // with four bytes where a block needs eight. Their lengths stay inside the header, so the parser
  // can step over them.
  for (const auto& options : sack_options) {
    auto decoded = decode_tcp_header(header_with_options(options));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_FALSE(decoded->header.sack_permitted);
    EXPECT_EQ(decoded->header.sack_count, 0u);
  }
}

}  // namespace
}  // namespace tethra::tunnel
