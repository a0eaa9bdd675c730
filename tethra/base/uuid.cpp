#include "tethra/base/uuid.hpp"

#include <openssl/rand.h>

namespace tethra {

namespace {

TethraError random_source_failed() { return TethraError::internal_error("the random number generator failed"); }

// RFC 9562: version 4 in the high nibble of byte 6, variant 0b10 in the top bits of byte 8.
UuidBytes marked_v4(UuidBytes bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace

Result<UuidBytes> random_uuid_v4() {
  UuidBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail(random_source_failed());
  return marked_v4(bytes);
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // over the hyphen already there
    text[at++] = digits[bytes[i] >> 4];
    text[at++] = digits[bytes[i] & 0x0F];
  }
  return text;
}

Result<std::string> random_uuid_v4_text() {
  auto bytes = random_uuid_v4();
  if (!bytes) return fail(bytes.error());
  return uuid_text(*bytes);
}

Result<UuidGenerator> UuidGenerator::seeded() {
  std::array<std::uint64_t, 4> state{};
  // xoshiro's only bad state is all zeros, which 256 random bits are not in practice.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(state.data()), static_cast<int>(sizeof state)) != 1) {
      return fail(random_source_failed());
    }
  } while (state == std::array<std::uint64_t, 4>{});
  return UuidGenerator(state);
}

// xoshiro256** 1.0 (Blackman and Vigna).
std::uint64_t UuidGenerator::next_word() {
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

UuidBytes UuidGenerator::next() {
  UuidBytes bytes{};
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t word = next_word();
    for (std::size_t i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  return marked_v4(bytes);
}

}  // namespace tethra
