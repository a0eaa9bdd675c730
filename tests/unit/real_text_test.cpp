#include "tethra/base/real_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tethra::RealText;

struct Reading {
  const char* name;
  std::optional<RealText> (*read)(std::string_view);
};

// Every reading this build has: the one the program uses, strtod's (the only one where the
// standard library has no floating-point from_chars, and run here wherever it is not the one
// used), and from_chars's where it exists, which is what the GCC build has always read with.
std::vector<Reading> readings() {
  std::vector<Reading> all{{"used", tethra::parse_real_text}, {"strtod", tethra::detail::parse_real_text_strtod}};
#if defined(__cpp_lib_to_chars)
  all.push_back({"from_chars", tethra::detail::parse_real_text_from_chars});
#endif
  return all;
}

// Bit for bit, so that a zero's sign counts.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(RealText, ReadsEachTextToTheSameDoubleEveryWay) {
  struct Case {
    const char* name;
    const char* text;
    double value;
    bool out_of_range;
  };
  const Case cases[] = {
      {"smallest subnormal, 17 digits", "4.9406564584124654e-324", 0x0.0000000000001p-1022, false},
      {"smallest subnormal, shortest", "5e-324", 0x0.0000000000001p-1022, false},
      {"just over half the smallest subnormal", "2.4703282292062328e-324", 0x0.0000000000001p-1022, false},
      {"a subnormal", "1.2345678901234567e-310", 0x0.016b9f4d3cd48p-1022, false},
      {"largest subnormal", "2.2250738585072009e-308", 0x0.fffffffffffffp-1022, false},
      {"smallest normal", "2.2250738585072014e-308", 0x1p-1022, false},
      {"largest real", "1.7976931348623157e308", 0x1.fffffffffffffp+1023, false},
      {"largest real, rounded down", "1.7976931348623158e308", 0x1.fffffffffffffp+1023, false},
      {"17 digits: 0.1", "0.10000000000000001", 0x1.999999999999ap-4, false},
      {"17 digits: one past 1", "1.0000000000000002", 0x1.0000000000001p+0, false},
      {"17 digits: 0.1 + 0.2", "0.30000000000000004", 0x1.3333333333334p-2, false},
      {"17 digits: negative", "-2.7182818284590451", -0x1.5bf0a8b145769p+1, false},
      {"17 digits: a latitude", "48.858370000000001", 0x1.86ddf1172ef0bp+5, false},
      {"17 digits: large", "6.0221407599999999e23", 0x1.fe185ca57c517p+78, false},
      {"2^53 + 1 ties to even", "9007199254740993", 0x1p+53, false},
      {"negative zero", "-0", -0.0, false},
      {"zero under a huge negative exponent", "0e-400", 0.0, false},
      {"infinity", "inf", inf, false},
      {"minus infinity spelt out", "-Infinity", -inf, false},
      {"infinity in capitals", "INF", inf, false},
      {"first text above the largest real", "1.7976931348623159e308", inf, true},
      {"far above", "1e400", inf, true},
      {"far above, negative", "-1e400", -inf, true},
      {"just under half the smallest subnormal", "2.4703282292062327e-324", 0.0, true},
      {"far below", "1e-400", 0.0, true},
      {"far below, negative", "-1e-400", -0.0, true},
  };
  for (const Reading& reading : readings()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reading.name) + ": " + c.name);
      const auto real = reading.read(c.text);
      ASSERT_TRUE(real.has_value());
      EXPECT_EQ(bits(real->value), bits(c.value)) << real->value;
      EXPECT_EQ(real->out_of_range, c.out_of_range);
    }
  }
}

TEST(RealText, NotANumberInEachSpelling) {
  for (const Reading& reading : readings()) {
    for (const char* text : {"nan", "-nan", "NaN", "nan()", "nan(x1)", "nan(0x1)"}) {
      SCOPED_TRACE(std::string(reading.name) + ": " + text);
      const auto real = reading.read(text);
      ASSERT_TRUE(real.has_value());
      EXPECT_TRUE(std::isnan(real->value));
      EXPECT_FALSE(real->out_of_range);
    }
  }
}

// What strtod would take and from_chars does not: a plus sign, blanks, hexadecimal.
TEST(RealText, RefusesWhatIsNotWhollyANumber) {
  for (const Reading& reading : readings()) {
    for (const char* text : {"", "-", "+1", "-+1", "--1", " 1", "- 1", "1 ", "\t1", "0x10", "-0x1p3", "0X1", "1e", "1e+",
                             ".", "1,5", "nan(", "infinit", "1.5f"}) {
      SCOPED_TRACE(std::string(reading.name) + ": \"" + text + "\"");
      EXPECT_FALSE(reading.read(text).has_value());
    }
    SCOPED_TRACE(reading.name);
    EXPECT_FALSE(reading.read(std::string_view("1\0", 2)).has_value());
  }
}

// Seventeen significant digits name one double: every reading must give back the double that was
// written, across the whole range, subnormals included.
TEST(RealText, SeventeenDigitTextsReadBackToTheirDouble) {
  std::mt19937_64 random(20260104);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  constexpr std::uint64_t fraction_bits = (std::uint64_t{1} << 52) - 1;
  for (int i = 0; i < 2000; ++i) values.push_back(std::bit_cast<double>(random() & fraction_bits));  // subnormals
  for (const Reading& reading : readings()) {
    SCOPED_TRACE(reading.name);
    int mismatches = 0;
    for (const double value : values) {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", value);
      const auto real = reading.read(text);
      if (!real || real->out_of_range || bits(real->value) != bits(value)) {
        if (++mismatches <= 5) ADD_FAILURE() << text << " read as " << (real ? real->value : -1.0);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

#if defined(__cpp_lib_to_chars)
// Where from_chars exists, strtod's reading is held to it on texts that do not round-trip: more
// digits than a double holds, halfway cases, exponents at both ends of the range and beyond.
TEST(RealText, StrtodReadsWhatFromCharsReads) {
  std::mt19937_64 random(4);
  std::uniform_int_distribution<int> digit_count(1, 30);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> exponent(-360, 330);
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    text += std::to_string(digit(random));
    text += '.';
    for (int n = digit_count(random); n > 0; --n) text += static_cast<char>('0' + digit(random));
    if (i % 7 == 0) text += '5';  // halfway cases in the last digit
    text += 'e' + std::to_string(exponent(random));
    const auto expected = tethra::detail::parse_real_text_from_chars(text);
    const auto real = tethra::detail::parse_real_text_strtod(text);
    ASSERT_TRUE(expected.has_value()) << text;
    ASSERT_TRUE(real.has_value()) << text;
    if (bits(real->value) != bits(expected->value) || real->out_of_range != expected->out_of_range) {
      if (++mismatches <= 5) ADD_FAILURE() << text << ": strtod " << real->value << ", from_chars " << expected->value;
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
