#include "cli/numbers.hpp"

#include <limits>
#include <utility>

#include "cli/ascii.hpp"
#include "core/decimal_number.hpp"

namespace trovia::cli {

std::optional<double> parse_number(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  return parse_decimal_number(original);
}

std::optional<double> parse_speed(std::string_view text) {
  // Typical paces in metres per second.
  static constexpr std::pair<std::string_view, double> words[] = {
      {"walk", 1.4}, {"run", 3.0}, {"cycle", 5.5}, {"drive", 13.9}};
  for (const auto& [word, speed] : words) {
    if (text == word) return speed;
  }
  return parse_number(text);
}

std::optional<Point> parse_point(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto latitude = parse_number(text.substr(0, comma));
  auto longitude = parse_number(text.substr(comma + 1));
  if (!latitude || !longitude) return std::nullopt;
  return Point{*latitude, *longitude};
}

}  // namespace trovia::cli
