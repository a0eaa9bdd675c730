#pragma once
// TCP header codec with the options we speak (MSS, window scale, selective acknowledgement) and
// skip over the rest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tethra::tunnel {

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
inline constexpr std::uint8_t urg = 0x20;
}  // namespace tcp_flag

inline constexpr std::size_t tcp_min_header_size = 20;
inline constexpr std::size_t tcp_max_header_size = 60;
// RFC 7323: shifts above 14 are treated as 14.
inline constexpr std::uint8_t tcp_max_window_scale = 14;

// One block of a SACK option (RFC 2018 3): bytes [left, right) that arrived behind a gap.
struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};
// Four blocks fill 34 of the 40 bytes of options; we send no timestamps to share them with.
inline constexpr std::size_t tcp_max_sack_blocks = 4;

struct TcpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;
  std::uint16_t urgent = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  bool sack_permitted = false;
  std::uint8_t sack_count = 0;  // blocks in use in `sack`
  std::array<SackBlock, tcp_max_sack_blocks> sack{};

  std::span<const SackBlock> sack_blocks() const { return std::span(sack).first(sack_count); }
  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  bool operator==(const TcpHeader&) const = default;
};

struct DecodedTcpHeader {
  TcpHeader header;
  std::size_t header_length = 0;  // where the payload starts
};

// Decodes the header at the start of a whole segment. Unknown options are skipped; a malformed
// option list or a data offset outside the segment is an error.
std::expected<DecodedTcpHeader, std::string_view> decode_tcp_header(std::span<const std::uint8_t> segment);

// How many bytes encode_tcp_header writes for this header (20 plus padded options).
std::size_t tcp_header_size(const TcpHeader& header);
// Writes the header and its options; out must hold tcp_header_size(header) bytes.
void encode_tcp_header(const TcpHeader& header, std::span<std::uint8_t> out);

}  // namespace tethra::tunnel
