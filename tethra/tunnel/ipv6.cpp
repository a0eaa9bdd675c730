#include "tethra/tunnel/ipv6.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tethra/base/endian.hpp"

namespace tethra::tunnel {

using bytes::load_be16;
using bytes::store_be16;

std::expected<Ipv6Header, std::string_view> decode_ipv6_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ipv6_header_size) return std::unexpected("IPv6 header shorter than 40 bytes");
  if ((bytes[0] >> 4) != 6) return std::unexpected("IPv6 version is not 6");
  Ipv6Header h;
  // The traffic class straddles two bytes: 0x6A 0xB1 gives class 0xAB and leaves 1 as the top four
  // bits of the flow label.
  h.traffic_class = static_cast<std::uint8_t>(((bytes[0] & 0x0F) << 4) | (bytes[1] >> 4));
  h.flow_label = (static_cast<std::uint32_t>(bytes[1] & 0x0F) << 16) | (static_cast<std::uint32_t>(bytes[2]) << 8) |
                 bytes[3];
  h.payload_length = load_be16(&bytes[4]);
  h.next_header = bytes[6];
  h.hop_limit = bytes[7];
  std::copy_n(&bytes[8], 16, h.source.begin());
  std::copy_n(&bytes[24], 16, h.destination.begin());
  return h;
}

void encode_ipv6_header(const Ipv6Header& h, std::span<std::uint8_t, ipv6_header_size> out) {
  out[0] = static_cast<std::uint8_t>(0x60 | (h.traffic_class >> 4));
  // The mask drops flow label bits above the 20 that fit, so they cannot spill into the traffic
  // class.
  out[1] = static_cast<std::uint8_t>(((h.traffic_class & 0x0F) << 4) | ((h.flow_label >> 16) & 0x0F));
  out[2] = static_cast<std::uint8_t>(h.flow_label >> 8);
  out[3] = static_cast<std::uint8_t>(h.flow_label);
  store_be16(&out[4], h.payload_length);
  out[6] = h.next_header;
  out[7] = h.hop_limit;
  std::copy(h.source.begin(), h.source.end(), &out[8]);
  std::copy(h.destination.begin(), h.destination.end(), &out[24]);
}

std::expected<std::optional<std::size_t>, std::string_view> next_packet_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<std::size_t>{};
  switch (bytes[0] >> 4) {
    case 6:
      if (bytes.size() < 6) return std::optional<std::size_t>{};
      // The IPv6 length field excludes the fixed header, while the IPv4 total below includes it.
      // The largest result is 40 + 65535 = 65575.
      return std::optional<std::size_t>{ipv6_header_size + load_be16(&bytes[4])};
    case 4: {
      if (bytes.size() < 4) return std::optional<std::size_t>{};
      const std::size_t total = load_be16(&bytes[2]);
      const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
      if (header < ipv4_min_header_size) return std::unexpected("IPv4 header length below 20 bytes");
      // Together with the 20-byte minimum this rules out a zero length, so PacketFramer moves
      // forward with each packet it takes.
      if (total < header) return std::unexpected("IPv4 total length shorter than its header");
      return std::optional<std::size_t>{total};
    }
    default: return std::unexpected("IP version is neither 4 nor 6");
  }
}

std::uint64_t checksum_partial(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // RFC 1071: the sum is independent of byte order, so we add native 32-bit words into a 64-bit
  // accumulator (no carries lost for any packet size we handle) and swap once when finishing.
  // The words come from 64-bit loads split in halves, into two sums: the compiler makes vector
  // adds of that, where copying 32 bytes into an array of words first went through the stack
  // (a third of the speed).
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  while (n >= 32) {
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    std::memcpy(&w3, p + 24, 8);
    low += (w0 & 0xFFFFFFFFu) + (w0 >> 32) + (w1 & 0xFFFFFFFFu) + (w1 >> 32);
    high += (w2 & 0xFFFFFFFFu) + (w2 >> 32) + (w3 & 0xFFFFFFFFu) + (w3 >> 32);
    p += 32;
    n -= 32;
  }
  sum += low + high;
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The padded word is (byte, 0) in network order.
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, pad, 2);
    sum += w;
  }
  return sum;
}

// Carries are added back until none remain, which can take more than one pass: 0x1FFFF becomes
// 0x10000, then 1. Its complement 0xFFFE is stored as 0xFEFF on a little-endian host.
std::uint16_t checksum_finish(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  auto folded = static_cast<std::uint16_t>(~sum & 0xFFFF);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  return folded;
}

std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> segment) {
  // Layout: two 16-byte addresses, a 4-byte segment length, three zero bytes and the protocol. Its
  // even size lets the segment's sum continue from it.
  std::uint8_t pseudo[40] = {};
  std::copy(source.begin(), source.end(), pseudo);
  std::copy(destination.begin(), destination.end(), pseudo + 16);
  bytes::store_be32(pseudo + 32, static_cast<std::uint32_t>(segment.size()));
  pseudo[39] = ip_protocol_tcp;
  return checksum_finish(checksum_partial(segment, checksum_partial(pseudo)));
}

}  // namespace tethra::tunnel
