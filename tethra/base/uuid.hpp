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

}  // namespace tethra
