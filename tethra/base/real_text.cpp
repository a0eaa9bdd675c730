#include "tethra/base/real_text.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace tethra {

namespace detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// strtod reads more than from_chars does: leading blanks, a plus sign, hexadecimal numbers.
bool strtod_reads_more(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || is_blank(text.front())) return true;
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

double strtod_c(const char* text, char** end) {
  // The "C" locale keeps the decimal point a point whatever locale the process chose.
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return c_numbers ? strtod_l(text, end, c_numbers) : std::strtod(text, end);
}

}  // namespace

std::optional<RealText> parse_real_text_strtod(std::string_view text) {
  if (strtod_reads_more(text)) return std::nullopt;
  // strtod wants a terminated string: short texts, all that the callers' numbers are, stay on the stack.
  std::array<char, 80> small{};
  std::string large;
  const char* copy = small.data();
  if (text.size() < small.size()) {
    text.copy(small.data(), text.size());
  } else {
    large.assign(text);
    copy = large.c_str();
  }
  char* end = nullptr;
  errno = 0;
  const double value = strtod_c(copy, &end);
  const int error = errno;
  if (end != copy + text.size()) return std::nullopt;
  // strtod reports ERANGE for a subnormal result as well, which from_chars takes as it stands: only
  // a rounding to an infinity or to zero is beyond a double.
  return RealText{value, error == ERANGE && (std::isinf(value) || value == 0)};
}

#if defined(__cpp_lib_to_chars)
std::optional<RealText> parse_real_text_from_chars(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod gives the rounding, and reads a text that
    // from_chars took for a number the same way.
    auto rounded = parse_real_text_strtod(text);
    if (rounded) rounded->out_of_range = true;
    return rounded;
  }
  return RealText{value, false};
}
#endif

}  // namespace detail

std::optional<RealText> parse_real_text(std::string_view text) {
#if defined(__cpp_lib_to_chars)
  return detail::parse_real_text_from_chars(text);
#else
  return detail::parse_real_text_strtod(text);
#endif
}

}  // namespace tethra
