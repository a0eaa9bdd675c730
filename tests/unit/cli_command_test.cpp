#include "cli/command.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace trovia::cli {
namespace {

std::optional<Command> parse(std::vector<std::string> args) { return parse_command(args); }

TEST(CliNumber, Accepted) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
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
    EXPECT_EQ(std::signbit(*v), std::signbit(c.value));
  }
}

TEST(CliNumber, NotANumberWordsInAnyCase) {
  for (const char* text : {"NaN", "nan", "NAN", "-nan", "+NaN"}) {
    SCOPED_TRACE(text);
    auto v = parse_number(text);
    ASSERT_TRUE(v.has_value());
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
  EXPECT_FALSE(parse_number(std::string_view("1\0" "2", 3)).has_value());
}

TEST(CliPoint, SplitAtFirstComma) {
  auto p = parse_point("48.85837,2.294481");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->latitude, 48.85837);
  EXPECT_EQ(p->longitude, 2.294481);

  for (const char* text : {"48.85837", "1,2,3", ",2", "1,", ",", "1;2", "1, 2", "a,2", "1,b", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_point(text).has_value());
  }
}

TEST(CliGrammar, UsageFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"help option", {"--help"}},
      {"help with extra", {"help", "list"}},
      {"help in capitals", {"HELP"}},
      {"unknown word", {"lst"}},
      {"list with argument", {"list", "x"}},
      {"list in capitals", {"LIST"}},
      {"set in capitals", {"Set", "u", "1", "2"}},
      {"set with one number", {"set", "u", "1"}},
      {"set with three numbers", {"set", "u", "1", "2", "3"}},
      {"set with comma decimal", {"set", "u", "1,5", "2"}},
      {"set with word longitude", {"set", "u", "1", "east"}},
      {"set without udid", {"set"}},
      {"clear without udid", {"clear"}},
      {"clear with extra", {"clear", "u", "x"}},
      {"reveal without udid", {"reveal-developer-mode"}},
      {"reveal abbreviated", {"reveal", "u"}},
      {"reveal with extra", {"reveal-developer-mode", "u", "x"}},
      {"wander with one number", {"wander", "u", "1"}},
      {"wander with extra", {"wander", "u", "1", "2", "3"}},
      {"wander with hex", {"wander", "u", "0x1", "2"}},
      {"route with one point", {"route", "u", "1", "1,2"}},
      {"route without points", {"route", "u", "1"}},
      {"route with word speed", {"route", "u", "fast", "1,2", "3,4"}},
      {"route point without comma", {"route", "u", "1", "1,2", "3"}},
      {"route point with two commas", {"route", "u", "1", "1,2", "3,4,5"}},
      {"route with empty point", {"route", "u", "1", "1,2", ""}},
      {"route in capitals", {"ROUTE", "u", "1", "1,2", "3,4"}},
      {"word with trailing space", {"list "}},
      {"version as a word", {"version"}},
      {"version with extra", {"--version", "x"}},
      {"version abbreviated", {"-V"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.args).has_value());
  }
}

TEST(CliGrammar, List) { EXPECT_TRUE(std::holds_alternative<List>(*parse({"list"}))); }

TEST(CliGrammar, Version) { EXPECT_TRUE(std::holds_alternative<Version>(*parse({"--version"}))); }

TEST(CliGrammar, Help) { EXPECT_TRUE(std::holds_alternative<Help>(*parse({"help"}))); }

TEST(CliGrammar, DoctorIsAFormOfTheGrammar) {
  const auto command = parse({"doctor", "--json", "u"});
  ASSERT_TRUE(command.has_value());
  const auto& doctor = std::get<Doctor>(*command);
  EXPECT_EQ(doctor.udid, "u");
  EXPECT_TRUE(doctor.json);
  EXPECT_FALSE(parse({"doctor", "--json"}).has_value());
}

TEST(CliGrammar, SetPassesOutOfRangeValuesOn) {
  auto c = parse({"set", "00008030-X", "91", "200"});
  ASSERT_TRUE(c.has_value());
  const auto& set = std::get<Set>(*c);
  EXPECT_EQ(set.udid, "00008030-X");
  EXPECT_EQ(set.latitude, 91.0);
  EXPECT_EQ(set.longitude, 200.0);
}

TEST(CliGrammar, UdidIsTakenAsTyped) {
  // The udid is not checked here; even an empty or number-like one is passed on.
  EXPECT_EQ(std::get<Clear>(*parse({"clear", ""})).udid, "");
  EXPECT_EQ(std::get<RevealDeveloperMode>(*parse({"reveal-developer-mode", "1,2"})).udid, "1,2");
}

TEST(CliGrammar, Wander) {
  auto c = parse({"wander", "u", "-33.5", "151"});
  ASSERT_TRUE(c.has_value());
  const auto& w = std::get<Wander>(*c);
  EXPECT_EQ(w.udid, "u");
  EXPECT_EQ(w.latitude, -33.5);
  EXPECT_EQ(w.longitude, 151.0);
}

TEST(CliGrammar, RouteKeepsPointsInOrderAndLeavesRangesToTheRoute) {
  auto c = parse({"route", "u", "-2", "1,2", "95,3", "5,-6"});
  ASSERT_TRUE(c.has_value());
  const auto& r = std::get<Route>(*c);
  EXPECT_EQ(r.udid, "u");
  EXPECT_EQ(r.speed, -2.0);
  EXPECT_EQ(r.points, (std::vector<Point>{{1, 2}, {95, 3}, {5, -6}}));

  auto inf = parse({"route", "u", "inf", "1,2", "3,4"});
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(std::get<Route>(*inf).speed));
}

TEST(CliGrammar, PlayAndPreviewTakeASpeedWordOrNumber) {
  const std::pair<const char*, double> speeds[] = {{"walk", 1.4}, {"run", 3.0}, {"cycle", 5.5}, {"drive", 13.9},
                                                   {"2.5", 2.5},  {"-1", -1.0}, {"1e1", 10.0}};
  for (const auto& [word, speed] : speeds) {
    SCOPED_TRACE(word);
    auto play = parse({"play", "u", word, "trip.gpx"});
    ASSERT_TRUE(play.has_value());
    EXPECT_EQ(std::get<Play>(*play).udid, "u");
    EXPECT_EQ(std::get<Play>(*play).speed, speed);
    EXPECT_EQ(std::get<Play>(*play).file, "trip.gpx");
    auto preview = parse({"preview", word, "-"});
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(std::get<Preview>(*preview).speed, speed);
    EXPECT_EQ(std::get<Preview>(*preview).file, "-");
  }
  // The words are the file commands' own: route keeps its numbers only.
  EXPECT_FALSE(parse({"route", "u", "walk", "1,2", "3,4"}).has_value());
  for (const char* word : {"Walk", "jog", "walk ", ""}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(parse({"play", "u", word, "trip.gpx"}).has_value());
  }
  EXPECT_FALSE(parse({"play", "u", "walk"}).has_value());
  EXPECT_FALSE(parse({"preview", "walk", "a", "b"}).has_value());
}

TEST(CliGrammar, PreviewWander) {
  auto c = parse({"preview-wander", "-33.5", "151"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<PreviewWander>(*c).latitude, -33.5);
  EXPECT_EQ(std::get<PreviewWander>(*c).longitude, 151.0);
  EXPECT_FALSE(parse({"preview-wander", "1,5", "2"}).has_value());
  EXPECT_FALSE(parse({"preview-wander", "1"}).has_value());
}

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
  const std::vector<Point> route{{48.85837, 2.294481}, {-0.0000004, -179.9999996}, {90, 1e-7}};
  EXPECT_EQ(format_wander(wander_speed, route),
            "0.7\n"
            "48.858370,2.294481\n"
            "-0.000000,-180.000000\n"
            "90.000000,0.000000\n");
}

TEST(CliOutput, SpeedIsShortestRoundTrip) {
  EXPECT_EQ(format_wander(0.1 + 0.2, {}), "0.30000000000000004\n");
  EXPECT_EQ(format_wander(2.0, {}), "2\n");
}

}  // namespace
}  // namespace trovia::cli
