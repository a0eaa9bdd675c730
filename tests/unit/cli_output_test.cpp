/*
 * Checks the text printed for phones and for wander routes. A phone is one line of four
 * tab-separated fields, which holds only because control characters in its name are escaped first.
 * A wander is its speed on one line, then one point per line.
 */
#include "cli/output.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "cli/escape.hpp"

namespace trovia::cli {
namespace {

TEST(CliOutput, PhoneLines) {
  EXPECT_EQ(format_phone({"00008030-001A", "Alice's iPhone", ConnectionKind::Usb, DeveloperMode::On}),
            "00008030-001A\tAlice's iPhone\tusb\ton\n");
  EXPECT_EQ(format_phone({"u2", "bob", ConnectionKind::Wifi, DeveloperMode::Off}), "u2\tbob\twifi\toff\n");
  EXPECT_EQ(format_phone({"u3", "", ConnectionKind::Usb, DeveloperMode::Unknown}), "u3\t\tusb\tunknown\n");
}

TEST(CliOutput, ControlCharactersInANameAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A C1 code point such as U+0085 is two bytes in UTF-8 but is escaped once, as \x85; a stray
  // byte 0x9b gets the same form. U+00A0 lies just past that range and stays.
  const Case cases[] = {
      {"plain", "Alice's iPhone", "Alice's iPhone"},
      {"non-ASCII letters and a backslash stay", "Zoë\\s 电话 \u00a0\u2028", "Zoë\\s 电话 \u00a0\u2028"},
      {"tab", "a\tb", "a\\tb"},
      {"line feed and carriage return", "a\nb\r\n", "a\\nb\\r\\n"},
      {"escape sequence", "\x1b[2Jname", "\\x1b[2Jname"},
      {"NUL and the rest of C0", std::string("\0\x01\x0b\x0c\x1f", 5), "\\x00\\x01\\x0b\\x0c\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 code points", "\u0080a\u0085\u009b", "\\x80a\\x85\\x9b"},
      {"bytes that are not UTF-8", "a\x9b\xff", "a\\x9b\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.expected);
  }
  // One phone, one line, whatever its name.
  EXPECT_EQ(format_phone({"u1", "evil\nu2\tfake", ConnectionKind::Usb, DeveloperMode::On}),
            "u1\tevil\\nu2\\tfake\tusb\ton\n");
}

TEST(CliOutput, WanderLines) {
  // These points test rounding to six decimals: -179.9999996 becomes -180.000000, and -0.0000004
  // becomes zero but keeps its minus sign.
  const std::vector<Point> route{{48.85837, 2.294481}, {-0.0000004, -179.9999996}, {90, 1e-7}};
  EXPECT_EQ(format_wander(wander_speed, route),
            "0.7\n"
            "48.858370,2.294481\n"
            "-0.000000,-180.000000\n"
            "90.000000,0.000000\n");
}

TEST(CliOutput, SpeedIsShortestRoundTrip) {
  // The sum differs from 0.3 in its last bits, so all 17 digits are needed to read it back
  // exactly. An empty route leaves just the speed line.
  EXPECT_EQ(format_wander(0.1 + 0.2, {}), "0.30000000000000004\n");
  EXPECT_EQ(format_wander(2.0, {}), "2\n");
}

}  // namespace
}  // namespace trovia::cli
