/*
 * Checks the reading of numbers and of "latitude,longitude" points from command-line text. The
 * whole text must be a number, with no spaces around it, and a point is two such numbers around a
 * comma.
 */
#include "cli/numbers.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trovia::cli {
namespace {

TEST(CliNumber, Accepted) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  // Values out of range are still numbers: "1e400" becomes infinity and "1e-400" becomes zero.
  const Case cases[] = {
      {"1", 1.0},        {"-1.5", -1.5},   {".5", 0.5},        {"5.", 5.0},      {"1e5", 1e5},
      {"1E-3", 1e-3},    {"+2", 2.0},      {"-0", -0.0},       {"1.5e+2", 150.0}, {"007", 7.0},
      {"inf", inf},      {"-Infinity", -inf}, {"INF", inf},    {"+infinity", inf}, {"1e400", inf},
      {"-1e400", -inf},  {"1e-400", 0.0},  {"48.858370", 48.858370},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_number(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
    // -0.0 == 0.0 holds, so only the sign bit shows that "-0" kept its sign.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value));
  }
}

TEST(CliNumber, NotANumberWordsInAnyCase) {
  for (const char* text : {"NaN", "nan", "NAN", "-nan", "+NaN"}) {
    SCOPED_TRACE(text);
    auto v = parse_number(text);
    ASSERT_TRUE(v.has_value());
    // NaN is unequal even to itself, so these words cannot join the table above.
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(CliNumber, Rejected) {
  for (const char* text : {"", " 1", "1 ", "1,5", "0x10", "0X1p3", "1e", "e5", ".", "-", "+", "+-1", "--1",
                           "infinityx", "infinit", "in", "nana", "1.2.3", "1e5.0", "1e+", "1..2", "abc",
                           "1_000", "\t1", "1\n", "inf ", "+ 1", "e", ".e1", "1d", "1f", "٣"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_number(text).has_value());
  }
}

TEST(CliNumber, EmbeddedNulIsNotANumber) {
  // The explicit length keeps the NUL and the 2 in view. The literal is split so that "\0" does
  // not absorb the digit as an octal escape.
  EXPECT_FALSE(parse_number(std::string_view("1\0" "2", 3)).has_value());
}

TEST(CliPoint, SplitAtFirstComma) {
  auto p = parse_point("48.85837,2.294481");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->latitude, 48.85837);
  EXPECT_EQ(p->longitude, 2.294481);

  // "1,2,3" splits into "1" and "2,3", and the second half is no number.
  for (const char* text : {"48.85837", "1,2,3", ",2", "1,", ",", "1;2", "1, 2", "a,2", "1,b", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_point(text).has_value());
  }
}

}  // namespace
}  // namespace trovia::cli
