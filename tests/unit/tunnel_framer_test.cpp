// The carrier framer: IP packets cut out of a byte stream that arrives in pieces of any size.
#include "tethra/tunnel/packet_framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tethra::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv6_packet(std::uint16_t payload, std::uint8_t fill) {
  Bytes p(40 + static_cast<std::size_t>(payload), fill);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

Bytes ipv4_packet(std::uint16_t total, std::uint8_t ihl, std::uint8_t fill) {
  Bytes p(total, fill);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}

struct Fed {
  std::vector<Bytes> packets;
  std::string error;
};

// Feeds `pieces` one after another, each through as many reads as the framer's space needs, at
// most `read_limit` bytes per read, and takes every packet after every read.
Fed feed(PacketFramer& framer, const std::vector<Bytes>& pieces, std::size_t read_limit = SIZE_MAX) {
  Fed fed;
  for (const Bytes& piece : pieces) {
    std::size_t at = 0;
    while (at < piece.size()) {
      auto space = framer.space();
      const std::size_t n = std::min({space.size(), piece.size() - at, read_limit});
      std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      framer.commit(n);
      at += n;
      for (;;) {
        auto packet = framer.next();
        if (!packet) {
          fed.error = std::string(packet.error());
          return fed;
        }
        if (!*packet) break;
        fed.packets.emplace_back((*packet)->begin(), (*packet)->end());
      }
    }
  }
  return fed;
}

Bytes concat(const std::vector<Bytes>& packets) {
  Bytes all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Case {
  const char* name;
  std::vector<Bytes> packets;
  Bytes trailing;      // bytes after the packets
  std::string error;   // what the trailing bytes are, when not the start of a packet
};

std::vector<Case> cases() {
  return {
      {"one IPv6 packet", {ipv6_packet(20, 0xA1)}, {}, ""},
      {"IPv6 header without payload", {ipv6_packet(0, 0xA2), ipv6_packet(3, 0xA3)}, {}, ""},
      {"IPv6 and IPv4 mixed",
       {ipv6_packet(60, 0xB1), ipv4_packet(20, 5, 0xB2), ipv4_packet(48, 6, 0xB3), ipv6_packet(1, 0xB4)},
       {},
       ""},
      {"a partial packet stays behind", {ipv6_packet(10, 0xC1)}, {0x60, 0, 0, 0, 0, 9, 1, 2}, ""},
      {"foreign version after a packet", {ipv6_packet(10, 0xD1)}, {0x50, 0, 0, 0}, "IP version is neither 4 nor 6"},
      {"IPv4 header length below 20", {ipv4_packet(20, 5, 0xE1)}, {0x44, 0, 0, 40}, "IPv4 header length below 20 bytes"},
  };
}

TEST(PacketFramer, SplitAtEveryByteGivesTheSamePackets) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes stream = concat(c.packets);
    stream.insert(stream.end(), c.trailing.begin(), c.trailing.end());
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      PacketFramer framer;
      Fed fed = feed(framer, {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)),
                              Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end())});
      EXPECT_EQ(fed.packets, c.packets);
      EXPECT_EQ(fed.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(framer.buffered(), c.trailing.size());
      }
    }
    PacketFramer bytewise;
    Fed fed = feed(bytewise, {stream}, 1);
    EXPECT_EQ(fed.packets, c.packets);
    EXPECT_EQ(fed.error, c.error);
  }
}

TEST(PacketFramer, LostFramingStaysLost) {
  PacketFramer framer;
  Fed fed = feed(framer, {{0x70, 1, 2, 3}});
  EXPECT_EQ(fed.error, "IP version is neither 4 nor 6");
  auto again = framer.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "IP version is neither 4 nor 6");
}

TEST(PacketFramer, LargestPacketsThroughTheSmallestBuffer) {
  // The smallest framer holds one packet of the largest size and one byte more, so every packet
  // that straddles the end of its storage is moved to the front to be completed.
  const std::vector<Bytes> packets = {ipv6_packet(0xFFFF, 0x11), ipv6_packet(100, 0x22), ipv6_packet(0xFFFF, 0x33),
                                      ipv4_packet(0xFFFF, 15, 0x44), ipv6_packet(0xFFFF, 0x55)};
  const Bytes stream = concat(packets);
  for (std::size_t read_limit : {std::size_t{16 * 1024 + 29}, std::size_t{65535}, std::size_t{100000}}) {
    SCOPED_TRACE(read_limit);
    PacketFramer framer(0, 1);
    Fed fed = feed(framer, {stream}, read_limit);
    EXPECT_EQ(fed.error, "");
    EXPECT_EQ(fed.packets, packets);
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

}  // namespace
}  // namespace tethra::tunnel
