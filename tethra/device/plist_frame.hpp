#pragma once
// The device connection's frame: a 32-bit big-endian length, then that many bytes of property
// list. Encoding and decoding are pure; the connection feeds them bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tethra/base/result.hpp"

namespace tethra {

inline constexpr std::size_t plist_frame_header_size = 4;

// Largest property-list frame we accept; a phone never sends one near this size.
inline constexpr std::uint32_t max_plist_frame = 16 * 1024 * 1024;

// Length and body in one buffer, so that over TLS they usually share a record.
Result<std::vector<std::uint8_t>> encode_plist_frame(std::span<const std::uint8_t> body);

struct FrameIncomplete {
  std::size_t needed = 0;  // total bytes the frame needs at least, as far as is known yet
};
struct PlistFrame {
  std::span<const std::uint8_t> body;  // borrowed from the bytes given
  std::size_t consumed = 0;
};
using PlistFrameStep = std::variant<FrameIncomplete, PlistFrame>;

// One frame from the front of the bytes, or how many bytes it needs at least. The length is
// checked before the caller allocates for it: it comes from the peer.
Result<PlistFrameStep> decode_plist_frame(std::span<const std::uint8_t> bytes);

}  // namespace tethra
