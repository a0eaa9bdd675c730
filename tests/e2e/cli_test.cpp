// trovia-cli as a user runs it, for everything that is decided before a phone is contacted.
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "process.hpp"

namespace trovia {
namespace {

// Runs the trovia-cli binary as a child process and compares its exit status, standard output and
// standard error. Malformed command lines must end with status 2 and this usage text, while
// well-formed ones with impossible values end with status 1 and a message of their own. The last
// test lets a command log with no daemon to reach, and looks at how the log lines are coloured.
const std::string usage_line =
    "usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | "
    "route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>\n";

// No daemon listens there: a command that tried to reach one would fail differently.
const test::Environment no_daemon{{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/path"},
                                  {"SPDLOG_LEVEL", std::nullopt}};

// Puts the program's path in front, so that args holds just what a user types after the name.
test::ProcessResult cli(std::vector<std::string> args) {
  args.insert(args.begin(), TROVIA_CLI_PATH);
  return test::run(std::move(args), no_daemon);
}

TEST(CliProcess, UsageFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // A comma belongs only between the two halves of a route point, so "1,5" is no latitude for set.
  // Route needs two points after its speed, so "1" followed by "1,2" is one short.
  const Case cases[] = {
      {"no arguments", {}},
      {"help option", {"--help"}},
      {"list with argument", {"list", "extra"}},
      {"word in capitals", {"LIST"}},
      {"set with one number", {"set", "u", "1"}},
      {"set with comma decimal", {"set", "u", "1,5", "2"}},
      {"route with one point", {"route", "u", "1", "1,2"}},
      {"route with word speed", {"route", "u", "fast", "1,2", "3,4"}},
      {"route point without comma", {"route", "u", "1", "1,2", "3"}},
      {"route point with two commas", {"route", "u", "1", "1,2", "3,4,5"}},
      {"wander with hex number", {"wander", "u", "0x10", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = cli(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage_line);
    EXPECT_EQ(r.out, "");
  }
}

// Without a terminal, "help" still prints the help (asked for by name), and "--help" stays the
// usage failure above.
TEST(CliProcess, HelpPrintsEveryCommandOnStandardOutputWithoutADaemon) {
  const auto r = cli({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("trovia-cli changes the location that an attached iPhone reports.\n\nCommands:\n  list  "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(".1).\n")) << r.out;
}

TEST(CliProcess, VersionNamesTheToolAndItsReleaseWithoutADaemon) {
  const auto r = cli({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "trovia-cli " TROVIA_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliProcess, RouteInputIsRejectedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Here "inf" passes as a number, unlike "fast" above, so it gets beyond the usage check and ends
  // with status 1. 90.000001 would slip through if the latitude were rounded before the
  // comparison.
  const Case cases[] = {
      {"infinite speed", {"route", "X", "inf", "1,2", "3,4"}, "A route needs a start, an end and a speed.\n"},
      {"zero speed", {"route", "X", "0", "1,2", "3,4"}, "A route needs a start, an end and a speed.\n"},
      {"latitude past 90", {"route", "X", "1", "90.000001,0", "0,0"}, "A route point is off the map.\n"},
      {"wander from off the map", {"wander", "X", "95", "0"}, "A route point is off the map.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliProcess, LogLinesAreUncolouredWithNoColor) {
  // A run that logs nothing has no escape sequence either: each case first sees log lines, and
  // the coloured case shows that an escape sequence would be seen.
  const std::regex plain_line(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z (trace|debug|info|warning|error|critical) [a-z_]+(::[a-z_]+)*: )");
  // The colour codes must stand between the time and the level, where plain_line allows only a
  // space.
  const std::regex coloured_line(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z (\x1b\[[0-9;]*m)+(trace|debug|info|warning|error|critical)\x1b\[m [a-z_]+(::[a-z_]+)*: )");
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {"NO_COLOR=1", "1", false},
      {"NO_COLOR unset", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not run through cli(), whose environment leaves SPDLOG_LEVEL unset; trace gives the
    // expressions lines to find.
    const auto r = test::run({TROVIA_CLI_PATH, "list"}, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/path"},
                                                         {"SPDLOG_LEVEL", "trace"},
                                                         {"NO_COLOR", c.no_color}});
    EXPECT_FALSE(r.timed_out);
    // Joined so that an escape sequence on either stream is caught.
    const std::string both = r.out + r.err;
    EXPECT_EQ(std::regex_search(both, c.coloured ? coloured_line : plain_line), true) << both;
    if (!c.coloured) {
      EXPECT_EQ(both.find('\x1b'), std::string::npos) << both;
    }
  }
}

}  // namespace
}  // namespace trovia
