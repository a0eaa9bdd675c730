#pragma once
// Unsigned decimal text as the phone writes ports and version components: an optional leading
// "+", then digits only, and no value beyond the type's range.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace tethra {

// Digits only, no sign: what byte ranges, proxy ports and address blocks are written with.
template <std::unsigned_integral T>
std::optional<T> parse_decimal_digits(std::string_view text) {
  // Digits only: from_chars stops at the first other character and still reports success.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::unsigned_integral T>
std::optional<T> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_digits<T>(text);
}

}  // namespace tethra
