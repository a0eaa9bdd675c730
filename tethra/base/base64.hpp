#pragma once
// Standard base64 with padding (the alphabet with '+' and '/').
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tethra::bytes {

std::string base64_encode(std::span<const std::uint8_t> bytes);
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// What a base64 text holds. Writers break base64 into lines, so space, tab, line feed and
// carriage return are skipped wherever they stand; anything else outside the alphabet, text after
// the padding, and a length that is not a multiple of four are refused with a short reason.
std::expected<std::vector<std::uint8_t>, std::string_view> base64_decode(std::string_view text);

}  // namespace tethra::bytes
