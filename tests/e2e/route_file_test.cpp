// play, preview and preview-wander: routes read from files as apps export them, the waypoints
// that reach the simulated phone, broken files refused before the daemon hears of them, and the
// preview read back by an independent JSON reader.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;

constexpr const char* udid = "00008110-001C195E3A01801E";

// Builds the scenario text for one USB phone with Developer Mode on. The phone is keyed by the
// same udid as the device entry, so both halves of the scenario describe one phone, and the tests
// pass that udid to the commands.
std::string one_phone() {
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
              {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}}}}}}
      .dump();
}

std::string route_file(const std::string& name) { return std::string(TROVIA_SOURCE_DIR) + "/tests/unit/data/route_files/" + name; }

// Keeps only the records of the location channel that carry an action, in the order the simulator
// returns them. The default in value() lets records without a channel pass through the filter
// instead of throwing. The list covers the whole life of the simulator, so a test that runs
// several commands has to compare against an earlier count.
std::vector<Json> invocations(const PhoneSim& sim) {
  std::vector<Json> out;
  for (const auto& r : sim.records()) {
    if (r.value("channel", "") == "location" && r.contains("action")) out.push_back(r);
  }
  return out;
}

// Takes latitude first, as the text route files do; GeoJSON and KML sources hold longitude first,
// so a swapped pair in their parsers shows up as a mismatch here.
Json waypoints(const std::vector<std::pair<double, double>>& points) {
  Json out = Json::array();
  for (auto [latitude, longitude] : points) out.push_back({{"latitude", latitude}, {"longitude", longitude}});
  return out;
}

// Binary mode keeps line ends and bytes as given, on which the line and column numbers in the
// expected messages depend. The unnamed stream is destroyed at the end of its statement, so the
// file is flushed and closed before a command opens it.
std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The tool alone, with a daemon address where nothing listens.
ProgramOutput cli_without_daemon(std::vector<std::string> args) {
  args.insert(args.begin(), TROVIA_CLI_PATH);
  return sim_e2e::run_program(std::move(args), {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/trovia-usbmuxd"}});
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test body would run on. Put it before the PhoneSim is made.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

TEST(PlayCommand, RouteFilesFromCommonAppsSendExactlyTheirWaypoints) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    // The speed as typed: a word or a number. The cases pin walk to 1.4, run to 3.0, cycle to 5.5
    // and drive to 13.9 metres per second, and "1e1" shows that exponent notation is read as 10.
    std::string speed;
    std::string file;
    std::string stdin_file;  // what standard input reads when the file is "-"
    double sent_speed;
    std::vector<std::pair<double, double>> points;
  };
  const std::vector<Case> cases = {
      {"watch GPX, two segments with extensions", "run", route_file("watch.gpx"), "/dev/null", 3.0,
       {{48.858370, 2.294481}, {48.858500, 2.294700}, {48.859000, 2.295500}, {-48.859400, -2.296100}}},
      {"planner GPX route", "cycle", route_file("planner_route.gpx"), "/dev/null", 5.5,
       {{45.07, 7.68}, {45.0712, 7.6855}, {45.0731, 7.6902}}},
      {"waypoints-only GPX", "walk", route_file("waypoints.gpx"), "/dev/null", 1.4,
       {{51.5007, -0.1246}, {51.5033, -0.1195}, {51.5081, -0.0759}}},
      {"map editor GeoJSON FeatureCollection", "drive", route_file("map_editor.geojson"), "/dev/null", 13.9,
       {{52.5163, 13.3777}, {52.5169, 13.3801}, {52.5172, 13.3830}, {52.5180, 13.3900}, {52.5200, 13.4000}}},
      {"KML Placemark LineString", "2.5", route_file("placemark.kml"), "/dev/null", 2.5,
       {{37.42228990140251, -122.0822035425683}, {37.4221, -122.0848}, {37.4219, -122.0861}, {37.4213, -122.0875}}},
      {"KML gx:Track", "walk", route_file("track.kml"), "/dev/null", 1.4,
       {{37.371915, -122.207881}, {37.373288, -122.205712}, {37.373939, -122.204678}}},
      {"text with a header", "walk", route_file("points.txt"), "/dev/null", 1.4,
       {{35.6586, 139.7454}, {35.6595, 139.7460}, {35.6604, 139.7472}}},
      {"text with CRLF", "walk", route_file("crlf.txt"), "/dev/null", 1.4,
       {{40.7484, -73.9857}, {40.7505, -73.9934}, {40.7527, -73.9772}}},
      {"GPX with a byte-order mark", "1e1", route_file("bom.gpx"), "/dev/null", 10.0, {{1.5, 2.5}, {1.6, 2.6}}},
      {"GPX on standard input", "walk", "-", route_file("watch.gpx"), 1.4,
       {{48.858370, 2.294481}, {48.858500, 2.294700}, {48.859000, 2.295500}, {-48.859400, -2.296100}}},
      {"text on standard input", "run", "-", route_file("crlf.txt"), 3.0,
       {{40.7484, -73.9857}, {40.7505, -73.9934}, {40.7527, -73.9772}}},
  };
  // One simulator serves all cases, so its records pile up and each case must add exactly one
  // invocation.
  PhoneSim sim(one_phone());
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOutput run = sim.cli({"play", udid, c.speed, c.file}, {}, c.stdin_file);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto seen = invocations(sim);
    // Stops the test when a play sent nothing or sent twice; otherwise back() below could judge
    // the previous case's request, or read an empty vector.
    ASSERT_EQ(seen.size(), before + 1);
    before = seen.size();
    EXPECT_EQ(seen.back()["action"], "com.apple.coredevice.action.startlocationsimulation");
    // Compares the numbers exactly, without a tolerance, so a coordinate that is rounded or passed
    // through float on its way to the phone fails.
    EXPECT_EQ(seen.back()["input"]["waypoints"], waypoints(c.points));
    EXPECT_EQ(seen.back()["input"]["speed"], c.sent_speed);
    EXPECT_EQ(seen.back()["input"]["pacing"], Json({{"distance", {{"_0", 5.0}}}}));
  }
}

// Pins how 3000 points become 1001: every third one is kept, indexes 0, 3, ... 2997, which makes
// 1000, and the last point, index 2999, is added so that the route still ends where the file does.
TEST(PlayCommand, ALongFileIsThinnedAsARouteIs) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone());
  std::string text = "lat,lon\n";
  for (int i = 0; i < 3000; ++i) text += std::to_string(10.0 + i * 0.0001) + ",20\n";
  const auto path = write_file(sim.dir(), "long.txt", text);
  ProgramOutput run = sim.cli({"play", udid, "12", path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  auto seen = invocations(sim);
  ASSERT_EQ(seen.size(), 1u);
  const Json& sent = seen[0]["input"]["waypoints"];
  ASSERT_EQ(sent.size(), 1001u);
  // The expected value goes through to_string and stod because the file holds six decimals; the
  // bare product 10.0 + 3 * 0.0001 may differ from the parsed text in its last bits. Index 1 of
  // the sent list is index 3 of the file.
  EXPECT_EQ(sent[1], waypoints({{std::stod(std::to_string(10.0 + 3 * 0.0001)), 20.0}})[0]);
  EXPECT_EQ(sent[1000], waypoints({{std::stod(std::to_string(10.0 + 2999 * 0.0001)), 20.0}})[0]);
}

TEST(PlayCommand, BrokenFilesFailWithOneSentenceBeforeTheDaemonIsContacted) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string file_name;  // empty: standard input
    std::string text;
    std::string fault;      // the sentence after the file's name
    // Cases that leave this out play at a valid speed, so the file is the only thing that can be
    // refused.
    std::string speed = "walk";
  };
  // Columns count from 1 and point at different places by format. The lone GeoJSON number is
  // reported at its closing bracket: two spaces, then "[2.30" in columns 3 to 7, then "]" in
  // column 8. The KML tuple is reported at its start: 41 characters of tags and "1,2 " come before
  // the "3" in column 46. The mismatched XML tag is reported at its name, after "<trkseg></".
  const std::vector<Case> cases = {
      {"trkpt without lat", "nolat.gpx", "<gpx><trk><trkseg>\n<trkpt lon=\"2\"/>\n</trkseg></trk></gpx>\n",
       ", line 2, column 1: the trkpt has no lat."},
      {"latitude that is not a number", "nan.gpx",
       "<gpx>\n <trk><trkseg><trkpt lat=\"1\" lon=\"2\"/>\n  <trkpt lat=\"one\" lon=\"2\"/></trkseg></trk></gpx>",
       ", line 3, column 3: the trkpt's lat is not a number."},
      {"GeoJSON position with one number", "one.geojson",
       "{\"type\": \"LineString\",\n \"coordinates\": [[2.29, 48.85],\n  [2.30]]}",
       ", line 3, column 8: a position holds only one number."},
      {"KML tuple with a bad latitude", "bad.kml",
       "<kml><Placemark><LineString><coordinates>1,2 3,x</coordinates></LineString></Placemark></kml>",
       ", line 1, column 46: a coordinates tuple's latitude is not a number."},
      {"a single point", "one.txt", "48.85,2.29\n", " holds only one point; a route needs at least two."},
      {"an unknown format", "notes.json", "{\"notes\": []}\n", " is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"broken XML", "cut.gpx", "<gpx><trk>\n<trkseg></trk>", ", line 2, column 11: bad XML: mismatched tag."},
      {"broken text on standard input", "", "1,2\n3,4\nfive,6\n", ", line 3: the latitude is not a number."},
  };
  PhoneSim sim(one_phone());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The standard input case also needs a real file, since the simulator's runner takes a path to
    // feed from. The message must still say "standard input" and not reveal that path.
    const auto path = write_file(sim.dir(), c.file_name.empty() ? "stdin.txt" : c.file_name, c.text);
    ProgramOutput run = c.file_name.empty() ? sim.cli({"play", udid, c.speed, "-"}, {}, path.string())
                                            : sim.cli({"play", udid, c.speed, path.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, (c.file_name.empty() ? std::string("standard input") : path.string()) + c.fault + "\n");
  }
  // A file that can't be opened has its own sentence, which ends in the system's error text, and
  // the same exit status 1 as a broken one.
  ProgramOutput missing = sim.cli({"play", udid, "walk", (sim.dir() / "missing.gpx").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Can't read " + (sim.dir() / "missing.gpx").string() + ": No such file or directory.\n");
  // A good file at a speed the route check refuses: its sentence, still before any connection.
  ProgramOutput still = sim.cli({"play", udid, "0", route_file("watch.gpx")});
  EXPECT_EQ(still.status, 1);
  EXPECT_EQ(still.err, "A route needs a start, an end and a speed.\n");
  // Not one request reached the simulated daemon.
  EXPECT_TRUE(sim.records().empty()) << sim.records().size() << " records";
}

// Separates exit status 2, for words the grammar rejects, from status 1, for well-formed commands
// that fail later: "fast" is no speed word and gives 2, while the speed "0" above parses and gives
// 1. Speed words are case-sensitive, and route takes only a number where play also takes a word.
// No simulator is involved, so this runs without root.
TEST(PlayCommand, WordsTheGrammarDoesNotKnowStillGetTheUsage) {
  const std::string usage =
      "usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | "
      "route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>\n";
  const std::vector<std::vector<std::string>> cases = {
      {"play", udid, "fast", route_file("watch.gpx")},
      {"play", udid, "walk"},
      {"play", udid, "Walk", route_file("watch.gpx")},
      {"play", udid, "walk", route_file("watch.gpx"), "extra"},
      {"preview", "walk"},
      {"preview", "jog", route_file("watch.gpx")},
      {"preview-wander", "48.85"},
      {"preview-wander", "48.85", "east"},
      {"Play", udid, "walk", route_file("watch.gpx")},
      {"route", udid, "walk", "1,2", "3,4"},
  };
  for (const auto& args : cases) {
    // Several cases share a command name, so the number of words is added to tell them apart in a
    // failure.
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    ProgramOutput run = cli_without_daemon(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usage);
  }
}

// What Python's json module reads in the preview: the kinds of the features, the number of
// coordinates, the first and last of them, and the properties.
std::string python_reading(const std::string& geojson, const std::filesystem::path& dir) {
  // Files go into the caller's directory under fixed names, so a second call there overwrites the
  // first preview. A Python assert or a missing key ends the script with a nonzero status, which
  // is reported here while the partial output is still returned for comparison.
  const auto path = write_file(dir, "preview.json", geojson);
  // Python prints a whole number read as 10 without a fraction but 10.0 with one, so the expected
  // text also pins how the preview writes its numbers. Length and duration are rounded so that the
  // last digits of the distance sum don't matter.
  const char* script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "assert d['type']=='FeatureCollection'\n"
      "f=d['features']\n"
      "line=f[0]['geometry']\n"
      "p=f[0]['properties']\n"
      "print(len(f), line['type'], len(line['coordinates']), line['coordinates'][0], line['coordinates'][-1])\n"
      "print(f[1]['properties']['name'], f[1]['geometry']['type'], f[1]['geometry']['coordinates'])\n"
      "print(f[2]['properties']['name'], f[2]['geometry']['type'], f[2]['geometry']['coordinates'])\n"
      "print(p['speed'], round(p['length']), round(p['duration']))\n";
  const auto script_path = write_file(dir, "read.py", script);
  ProgramOutput run = sim_e2e::run_program({"/usr/bin/python3", script_path.string(), path.string()}, {});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Gives each test its own directory, made before the body and removed after it, for tests that
// have no simulator directory to write in.
class PreviewCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovia-preview-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and dir_ can be set only afterwards. A fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PreviewCommand, PrintsTheThinnedRouteAsGeoJsonWithoutAnyDaemon) {
  // 3000 points 0.0001 degrees apart along a meridian: 11.119 m each, 33347 m in all.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(10.0 + i * 0.0001) + ",20\n";
  const auto path = write_file(dir_, "long.txt", text);
  ProgramOutput run = cli_without_daemon({"preview", "drive", path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The summary goes to standard error so that standard output holds nothing but GeoJSON and can
  // be piped. 2999 steps of 11.119 m make 33347 m; at 13.9 m/s that is 2399 s, or about 40
  // minutes.
  EXPECT_EQ(run.err, "The phone would walk 1001 points (3000 before thinning), 33.3 km at 13.9 m/s: about 40 min.\n");
  // GeoJSON puts longitude first, so the file's "10,20" comes back as [20, 10].
  EXPECT_EQ(python_reading(run.out, dir_),
            "3 LineString 1001 [20, 10] [20, 10.2999]\n"
            "start Point [20, 10]\n"
            "end Point [20, 10.2999]\n"
            "13.9 33347 2399\n");
}

TEST_F(PreviewCommand, ReadsStandardInputAndKeepsAShortRouteWhole) {
  const auto path = route_file("map_editor.geojson");
  // Calls the runner directly because cli_without_daemon has no way to name an input file.
  ProgramOutput run = sim_e2e::run_program({TROVIA_CLI_PATH, "preview", "walk", "-"}, {}, std::chrono::seconds(150), path);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string reading = python_reading(run.out, dir_);
  EXPECT_TRUE(reading.starts_with("3 LineString 5 [13.3777, 52.5163] [13.4, 52.52]\n"
                                  "start Point [13.3777, 52.5163]\n"
                                  "end Point [13.4, 52.52]\n"
                                  "1.4 "))
      << reading;
  // The comma right after "points" matters: a thinned route has "(3000 before thinning)" there, so
  // this also shows that nothing was dropped.
  EXPECT_TRUE(run.err.starts_with("The phone would walk 5 points, ")) << run.err;
}

TEST_F(PreviewCommand, FailsLikePlayOnABrokenFileOrSpeed) {
  // The fault is at the inner closing bracket, the 39th character of the single line.
  const auto path = write_file(dir_, "one.geojson", "{\"type\":\"LineString\",\"coordinates\":[[1]]}");
  ProgramOutput broken = cli_without_daemon({"preview", "walk", path.string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, path.string() + ", line 1, column 39: a position holds only one number.\n");
  // "-1" is a number to the grammar, so it gets as far as the route check and ends with status 1,
  // not with the usage and status 2.
  ProgramOutput slow = cli_without_daemon({"preview", "-1", route_file("watch.gpx")});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err, "A route needs a start, an end and a speed.\n");
}

// Pins only the start, the point count and the speed of the wander, and leaves its path, end and
// length open. The 1500 points exceed the 1001 that a long file is thinned to, and the summary
// shows no thinning clause.
TEST_F(PreviewCommand, WanderPreviewHasFifteenHundredPointsFromTheStart) {
  ProgramOutput run = cli_without_daemon({"preview-wander", "48.85837", "2.294481"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string reading = python_reading(run.out, dir_);
  EXPECT_TRUE(reading.starts_with("3 LineString 1500 [2.294481, 48.85837] ")) << reading;
  EXPECT_NE(reading.find("\nstart Point [2.294481, 48.85837]\n"), std::string::npos) << reading;
  // The line break ties 0.7 to the start of the properties line, so a coordinate that contains the
  // same digits can't match.
  EXPECT_NE(reading.find("\n0.7 "), std::string::npos) << reading;
  EXPECT_TRUE(run.err.starts_with("The phone would walk 1500 points, ")) << run.err;
  EXPECT_NE(run.err.find(" km at 0.7 m/s: about "), std::string::npos) << run.err;
  // Latitude 95 lies beyond the pole at 90. It parses as a number, so the route check refuses it
  // with status 1.
  ProgramOutput off = cli_without_daemon({"preview-wander", "95", "2"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "A route point is off the map.\n");
}

// Under a terminal, and only there, the walking commands say what the phone will do.
TEST(PlayCommand, AtATerminalRouteWanderAndPlaySayWhatThePhoneWillDo) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone());
  const auto in_terminal = [&](const std::string& command) {
    // script runs the command on a pseudo-terminal: -q drops its own messages, -e passes on the
    // command's exit status and -c takes the command as one shell string, so arguments must need
    // no quoting. Output and error both arrive in out, with each line break turned into "\r\n".
    // The environment has to point at the simulator by hand, as sim.cli is not used.
    return sim_e2e::run_program({"/usr/bin/script", "-qec", std::string(TROVIA_CLI_PATH) + " " + command, "/dev/null"},
                                {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
                                 {"HOME", sim.dir().string()},
                                 {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}});
  };
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(10.0 + i * 0.0001) + ",20\n";
  const auto path = write_file(sim.dir(), "long.txt", text);
  ProgramOutput play = in_terminal(std::string("play ") + udid + " drive " + path.string());
  EXPECT_EQ(play.status, 0) << play.out;
  EXPECT_EQ(play.out, "The phone walks 1001 points (3000 before thinning), 33.3 km at 13.9 m/s: about 40 min.\r\n");
  ProgramOutput route = in_terminal(std::string("route ") + udid + " 1.4 10,20 10.01,20");
  EXPECT_EQ(route.status, 0) << route.out;
  // 0.01 degrees of latitude is about 1112 m, which at 1.4 m/s takes 794 s, or 13 minutes.
  EXPECT_EQ(route.out, "The phone walks 2 points, 1.1 km at 1.4 m/s: about 13 min.\r\n");
  ProgramOutput wander = in_terminal(std::string("wander ") + udid + " 48.85837 2.294481");
  EXPECT_EQ(wander.status, 0) << wander.out.substr(0, 200);
  // The route's lines first, then the summary as the last line.
  EXPECT_TRUE(wander.out.starts_with("0.7\r\n48.858370,2.294481\r\n"));
  // Searches from the end, since the speed and the route's own lines come before the summary.
  const auto summary = wander.out.rfind("The phone walks 1500 points, ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_NE(wander.out.find(" km at 0.7 m/s: about ", summary), std::string::npos) << wander.out.substr(summary);
  // The first line break after the summary's start must be the last two characters of the output,
  // which proves that nothing follows the summary.
  EXPECT_EQ(wander.out.find("\r\n", summary), wander.out.size() - 2);
  // One invocation each for play, route and wander: the extra line at a terminal doesn't replace
  // or repeat the request.
  EXPECT_EQ(invocations(sim).size(), 3u);
}

}  // namespace
