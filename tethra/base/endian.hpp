#pragma once
// Fixed-width integers in network (big-endian) and little-endian byte order. Every codec of the
// library reads and writes its integers through these, so that no protocol keeps its own copy.
// Callers check the length of what they read before calling: these helpers do not.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tethra::bytes {

template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* p, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

template <std::unsigned_integral T>
void append_be(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, value);
}

template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

constexpr std::uint16_t load_be16(const std::uint8_t* p) { return load_be<std::uint16_t>(p); }
constexpr std::uint32_t load_be32(const std::uint8_t* p) { return load_be<std::uint32_t>(p); }
constexpr std::uint64_t load_be64(const std::uint8_t* p) { return load_be<std::uint64_t>(p); }
constexpr void store_be16(std::uint8_t* p, std::uint16_t v) { store_be(p, v); }
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) { store_be(p, v); }
constexpr void store_be64(std::uint8_t* p, std::uint64_t v) { store_be(p, v); }

// The 24-bit length of an HTTP/2 frame header.
constexpr std::uint32_t load_be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
constexpr void store_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

}  // namespace tethra::bytes
