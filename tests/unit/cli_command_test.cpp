#include "cli/command.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovia::cli {
namespace {

// Takes a vector so that the tests can write the arguments as a braced list. An empty result
// stands for every usage failure alike; no reason comes with it.
std::optional<Command> parse(std::vector<std::string> args) { return parse_command(args); }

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

// A latitude of 91 is well formed, so the parser passes it on; whoever carries out the command
// must check the range.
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

// Only the form is checked: a negative speed and a latitude of 95 pass, and the points must keep
// their order because it is the order of travel.
TEST(CliGrammar, RouteKeepsPointsInOrderAndLeavesRangesToTheRoute) {
  auto c = parse({"route", "u", "-2", "1,2", "95,3", "5,-6"});
  ASSERT_TRUE(c.has_value());
  const auto& r = std::get<Route>(*c);
  EXPECT_EQ(r.udid, "u");
  EXPECT_EQ(r.speed, -2.0);
  EXPECT_EQ(r.points, (std::vector<Point>{{1, 2}, {95, 3}, {5, -6}}));

  // Infinity is a valid number to the parser, so code that uses the speed must expect it.
  auto inf = parse({"route", "u", "inf", "1,2", "3,4"});
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(std::get<Route>(*inf).speed));
}

TEST(CliGrammar, PlayAndPreviewTakeASpeedWordOrNumber) {
  // Four words stand for fixed speeds, and any other text has to parse as a number, so "1e1" gives
  // 10. No range is applied here either: -1 passes.
  const std::pair<const char*, double> speeds[] = {{"walk", 1.4}, {"run", 3.0}, {"cycle", 5.5}, {"drive", 13.9},
                                                   {"2.5", 2.5},  {"-1", -1.0}, {"1e1", 10.0}};
  for (const auto& [word, speed] : speeds) {
    SCOPED_TRACE(word);
    auto play = parse({"play", "u", word, "trip.gpx"});
    ASSERT_TRUE(play.has_value());
    EXPECT_EQ(std::get<Play>(*play).udid, "u");
    EXPECT_EQ(std::get<Play>(*play).speed, speed);
    EXPECT_EQ(std::get<Play>(*play).file, "trip.gpx");
    // preview takes no udid, so its speed comes first. A file named "-" is handed on unchanged.
    auto preview = parse({"preview", word, "-"});
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(std::get<Preview>(*preview).speed, speed);
    EXPECT_EQ(std::get<Preview>(*preview).file, "-");
  }
  // The words are the file commands' own: route keeps its numbers only.
  EXPECT_FALSE(parse({"route", "u", "walk", "1,2", "3,4"}).has_value());
  // The speed words are matched exactly, with no change of case and no trimming.
  for (const char* word : {"Walk", "jog", "walk ", ""}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(parse({"play", "u", word, "trip.gpx"}).has_value());
  }
  // One file is required and no more are allowed.
  EXPECT_FALSE(parse({"play", "u", "walk"}).has_value());
  EXPECT_FALSE(parse({"preview", "walk", "a", "b"}).has_value());
}

TEST(CliGrammar, PreviewWander) {
  auto c = parse({"preview-wander", "-33.5", "151"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<PreviewWander>(*c).latitude, -33.5);
  EXPECT_EQ(std::get<PreviewWander>(*c).longitude, 151.0);
  // The same number rules hold as for the other commands, so a decimal comma is refused.
  EXPECT_FALSE(parse({"preview-wander", "1,5", "2"}).has_value());
  EXPECT_FALSE(parse({"preview-wander", "1"}).has_value());
}

}  // namespace
}  // namespace trovia::cli
