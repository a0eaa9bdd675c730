#pragma once
// HTTP/2 frames written out by hand, so that the tests do not read back what our own encoder made.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tethra::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A frame whose 24-bit length is the payload's.
inline Bytes h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
  Bytes out{static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size()), type, flags};
  const Bytes id = be32(stream);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes h2_data(std::uint32_t stream, const Bytes& payload) { return h2_frame(0x0, 0x0, stream, payload); }
inline Bytes h2_window_update(std::uint32_t stream, std::uint32_t increment) {
  return h2_frame(0x8, 0x0, stream, be32(increment));
}
inline Bytes h2_initial_window(std::uint32_t value) {
  return h2_frame(0x4, 0x0, 0, cat({{0x00, 0x04}, be32(value)}));
}

}  // namespace tethra::test
