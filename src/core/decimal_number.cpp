/*
 * Parses in two steps: is_decimal_literal checks the grammar, and only then does
 * tethra::parse_real_text compute the value. The sign is taken off first and put back on the
 * result.
 */
#include "core/decimal_number.hpp"

#include "tethra/base/real_text.hpp"

namespace trovia {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

// Whether the whole text (after its sign) is digits with an optional point and exponent, with
// at least one digit in the mantissa.
bool is_decimal_literal(std::string_view text) {
  std::size_t i = skip_digits(text, 0);
  std::size_t mantissa_digits = i;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_start = i + 1;
    i = skip_digits(text, fraction_start);
    mantissa_digits += i - fraction_start;
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    i = skip_digits(text, i);
    if (i == exponent_start) return false;
  }
  // Anything left over, even a trailing space, refuses the text.
  return i == text.size();
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // Only one sign is removed, so "+-5" fails the check below.
    text.remove_prefix(1);
  }
  if (!is_decimal_literal(text)) return std::nullopt;
  const auto real = tethra::parse_real_text(text);
  if (!real) return std::nullopt;
  return negative ? -real->value : real->value;
}

}  // namespace trovia
