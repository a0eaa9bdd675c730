#pragma once
// IPv6 header codec, carrier framing and the Internet checksum. Pure functions over bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tethra::tunnel {

using Ipv6Address = std::array<std::uint8_t, 16>;

inline constexpr std::size_t ipv6_header_size = 40;
inline constexpr std::size_t ipv4_min_header_size = 20;
inline constexpr std::uint8_t ip_protocol_tcp = 6;

struct Ipv6Header {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 64;
  Ipv6Address source{};
  Ipv6Address destination{};

  bool operator==(const Ipv6Header&) const = default;
};

// Reason texts name the field at fault.
std::expected<Ipv6Header, std::string_view> decode_ipv6_header(std::span<const std::uint8_t> bytes);
void encode_ipv6_header(const Ipv6Header& header, std::span<std::uint8_t, ipv6_header_size> out);

// The carrier has no framing of its own: each packet is delimited by its IP header's length.
// Yields the whole packet's length, nullopt while too few bytes have arrived to know it, or an
// error when the bytes are not an IP packet at all (the stream has lost its framing).
std::expected<std::optional<std::size_t>, std::string_view> next_packet_length(std::span<const std::uint8_t> bytes);

// The ones' complement sum of the bytes as big-endian 16-bit words, an odd last byte padded with
// zero, before folding. Sums of pieces that start at even offsets add up.
std::uint64_t checksum_partial(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// Folds a partial sum into the 16-bit checksum field value (already complemented).
std::uint16_t checksum_finish(std::uint64_t sum);

// The TCP checksum over the IPv6 pseudo-header and the segment. On a segment whose checksum field
// is filled in correctly the result is 0.
std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> segment);

}  // namespace tethra::tunnel
