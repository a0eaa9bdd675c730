#pragma once
// A double written as text, read the way std::from_chars reads it (chars_format::general) over the
// whole text: an optional "-", decimal digits with an optional point and exponent, or "inf",
// "infinity", "nan", "nan(...)" in any case. Nothing else: no "+", no blank, no hexadecimal.
//
// libc++ before LLVM 20, Apple's among them, has no floating-point from_chars; there strtod does
// the reading, held to give exactly the values from_chars gives (the tests compare the two
// wherever both exist).
#include <optional>
#include <string_view>
#include <version>

namespace tethra {

struct RealText {
  double value = 0;
  // Beyond a double: value is what the text rounds to, an infinity or a zero with the text's sign.
  bool out_of_range = false;
};

// Empty when the whole text is not a number.
std::optional<RealText> parse_real_text(std::string_view text);

namespace detail {

// The two readings parse_real_text chooses between; the strtod one is built everywhere, so that
// every test run exercises it.
std::optional<RealText> parse_real_text_strtod(std::string_view text);
#if defined(__cpp_lib_to_chars)
std::optional<RealText> parse_real_text_from_chars(std::string_view text);
#endif

}  // namespace detail

}  // namespace tethra
