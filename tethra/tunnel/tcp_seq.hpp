#pragma once
// TCP sequence numbers live on a 32-bit circle (RFC 793 3.3): a is before b when b - a, taken
// modulo 2^32, is below 2^31. Plain < is wrong as soon as the numbers wrap.
#include <cstdint>

namespace tethra::tunnel {

constexpr bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
constexpr bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
constexpr bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
constexpr bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }
constexpr std::uint32_t seq_max(std::uint32_t a, std::uint32_t b) { return seq_lt(a, b) ? b : a; }
constexpr std::uint32_t seq_min(std::uint32_t a, std::uint32_t b) { return seq_lt(a, b) ? a : b; }

// How far b lies ahead of a; only meaningful when seq_le(a, b).
constexpr std::uint32_t seq_distance(std::uint32_t a, std::uint32_t b) { return b - a; }

// start <= x < start + length, on the circle.
constexpr bool seq_in_range(std::uint32_t x, std::uint32_t start, std::uint32_t length) { return x - start < length; }

}  // namespace tethra::tunnel
