#pragma once
// Random version-4 UUIDs, as the 16 bytes XPC carries and as the lower-case hyphenated text that
// property lists and CoreDevice requests carry.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tethra/base/result.hpp"

namespace tethra {

using UuidBytes = std::array<std::uint8_t, 16>;

// Fails only when the system's random source does.
Result<UuidBytes> random_uuid_v4();

// 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// random_uuid_v4 in text form.
Result<std::string> random_uuid_v4_text();

// Random version-4 UUIDs for a client that names every request afresh: a generator (xoshiro256**)
// seeded once from the system's random source, rather than that source's locked generator asked
// twice for every request. The identifiers must be new and distinct, not secret.
class UuidGenerator {
 public:
  // Fails only when the system's random source does.
  static Result<UuidGenerator> seeded();

  UuidBytes next();
  std::string next_text() { return uuid_text(next()); }

 private:
  explicit UuidGenerator(std::array<std::uint64_t, 4> state) : state_(state) {}
  std::uint64_t next_word();

  std::array<std::uint64_t, 4> state_;
};

}  // namespace tethra
