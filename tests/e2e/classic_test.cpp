// Phones before iOS 17 against the simulated older phone: the classic developer disk image, the
// plain location service that lockdown starts, and the route the tool walks itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stands both in the device list and as the key of the phone's entry, which ties the two together
// in the scenario.
constexpr const char* udid = "00008030-001A35E11E50802E";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";
constexpr const char* location_service = "com.apple.dt.simulatelocation";
// Compared with the whole of standard error in most tests, so the line break counts.
const std::string loaded = "Loaded the developer tools on the iPhone.\n";

// One older USB phone; `phone` adds to or replaces its keys.
std::string older_phone(const std::string& version, const Json& phone = Json::object()) {
  Json p = {{"name", "Ada"}, {"kind", "classic"}, {"product_version", version}, {"developer_mode", true}};
  // update replaces the whole value of a key that both objects have, so a test can turn
  // developer_mode off.
  p.update(phone);
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, p}}}}
      .dump();
}

// What reached the location service: one entry per message, and the ends of its connections.
// The client only sends, so it can exit before the simulator has read the last of it: `at_least`
// waits for that many.
std::vector<Json> messages(const PhoneSim& sim, std::size_t at_least = 0) {
  return sim.events_once("simulate_location", at_least);
}
std::vector<Json> ends(const PhoneSim& sim, std::size_t at_least = 0) {
  return sim.events_once("simulate_location_end", at_least);
}

// Base64 with the standard alphabet and padding, to compare with the bytes the simulator reports.
// Three bytes become four characters; one byte left over gives two characters and "==", two give
// three and "=". The bytes 0, 0, 0, 1 become "AAAAAQ==".
std::string base64_of(const std::string& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // char may be signed: without the casts a byte above 127 would turn negative and spill ones
    // into the higher bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += table[(v >> shift) & 63];
  }
  // A size that is a multiple of three leaves nothing over and takes neither branch.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The bytes expected for a set: four zero bytes, then latitude and longitude as text, each after
// its length in four bytes, highest first. For "1.5" the field is 0, 0, 0, 3 and the three
// characters, so "1.5" and "2.5" make a message of 18 bytes.
std::string text(const std::string& latitude, const std::string& longitude) {
  auto field = [](const std::string& t) {
    const auto n = static_cast<std::uint32_t>(t.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           t;
  };
  // The length is given because a string built from the bare literal would end at its first zero
  // byte.
  return std::string("\0\0\0\0", 4) + field(latitude) + field(longitude);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Counts requests to start the service, whether or not they succeeded. The defaults let a request
// without these keys pass as no match.
int lockdown_starts(const PhoneSim& sim, const std::string& service) {
  int n = 0;
  for (const auto& r : sim.requests("lockdown")) {
    if (r["request"].value("Request", "") == "StartService" && r["request"].value("Service", "") == service) ++n;
  }
  return n;
}

bool root() { return ::geteuid() == 0; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// be used directly in the test body.
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone runs as root in these tests"

// A phone to simulate: the version it reports, the lookup_form handed to the simulator, and the
// image folder the tool is expected to pick, such as 16.7 for 16.7.10.
struct Older {
  const char* version;
  const char* lookup_form;
  const char* folder;
};
const Older older_phones[] = {{"16.7.10", "signature", "16.7"}, {"15.8", "present", "15.8"}};

TEST(ClassicPhones, SetAndClearSendTheirExactBytes) {
  REQUIRE_ROOT();
  for (const auto& phone : older_phones) {
    SCOPED_TRACE(phone.version);
    PhoneSim sim(older_phone(phone.version, {{"lookup_form", phone.lookup_form}}));
    ProgramOutput set = sim.cli({"set", udid, "48.85837", "-2.2944813"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    ProgramOutput clear = sim.cli({"clear", udid});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.out, "");
    EXPECT_EQ(clear.err, "");

    // A connection's end is recorded after its last message.
    const auto closed = ends(sim, 2);
    // Read after waiting for two ends, so both messages are already there. In the other order the
    // clear could still be on its way.
    const auto seen = messages(sim);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["kind"], "set");
    EXPECT_EQ(seen[0]["bytes"], base64_of(text("48.85837", "-2.2944813")));
    EXPECT_EQ(seen[1]["kind"], "clear");
    // A clear is just four bytes ending in 1, with no text after them.
    EXPECT_EQ(seen[1]["bytes"], base64_of(std::string("\0\0\0\1", 4)));
    // Each command's connection ended at a message boundary, by the client.
    ASSERT_EQ(closed.size(), 2u);
    for (const auto& end : closed) EXPECT_EQ(end["clean"], true);
    // The image was there: nothing was uploaded, and no tunnel was asked for.
    EXPECT_TRUE(sim.events("upload").empty());
    EXPECT_EQ(lockdown_starts(sim, proxy_service), 0);
    // One start for each of the two commands.
    EXPECT_EQ(lockdown_starts(sim, location_service), 2);
  }
}

TEST(ClassicPhones, LoadTheImageOfTheirVersionAndKeepItInTheCache) {
  REQUIRE_ROOT();
  for (const auto& phone : older_phones) {
    SCOPED_TRACE(phone.version);
    // Without developer_tools the phone starts with no image mounted, so the set has to fetch and
    // mount one first.
    const std::string scenario = older_phone(phone.version, {{"developer_tools", false}, {"lookup_form", phone.lookup_form}});
    PhoneSim sim(scenario, {.servers = true});
    const Json servers = sim.servers();
    // Sends the tool to the simulator's own web server for its downloads.
    const std::map<std::string, std::string> env = {{"TROVIA_CLASSIC_DDI_URL", servers["classic_ddi_url"]}};
    ProgramOutput first = sim.cli({"set", udid, "1.5", "2.5"}, env);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, loaded);
    EXPECT_EQ(first.out, "");

    const auto uploads = sim.events("upload");
    // Asserted and not just expected, since the next check reads the first element.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["sha256"], servers["classic_files"][phone.folder]["image_sha256"]);
    const auto mounts = sim.events("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0]["checks"], Json({{"uploaded", true}, {"signature_matches_upload", true}, {"image_path", true}}));
    const auto seen = messages(sim, 1);
    // The set has to go through in the same run that mounted the image.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["bytes"], base64_of(text("1.5", "2.5")));

    // The version's two files, as served, in a folder of their own.
    const fs::path cached = sim_e2e::cache_under(sim.dir() / ".config") / phone.folder;
    const fs::path served = fs::path(servers["classic_root"].get<std::string>()) / phone.folder;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cached)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DeveloperDiskImage.dmg", "DeveloperDiskImage.dmg.signature"}));
    for (const auto& name : names) EXPECT_EQ(read_file(cached / name), read_file(served / name)) << name;
    // The image and its signature, one download each.
    EXPECT_EQ(sim.downloads().size(), 2u);

    // A second phone without the image, and no web server at all: the cache is enough.
    PhoneSim other(scenario);
    // XDG_CONFIG_HOME points this run at the folder the first one filled, which is how the two
    // simulated phones come to share a cache.
    ProgramOutput second = other.cli({"set", udid, "1.5", "2.5"},
                                     {{"TROVIA_CLASSIC_DDI_URL", "http://127.0.0.1:9/nothing"},
                                      {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, loaded);
    ASSERT_EQ(other.events("upload").size(), 1u);
    // The hash shows that the image from the cache is the one that was served.
    EXPECT_EQ(other.events("upload")[0]["sha256"], servers["classic_files"][phone.folder]["image_sha256"]);
    EXPECT_EQ(sim.downloads().size(), 2u);
  }
}

TEST(ClassicPhones, AVersionWithoutAFolderTakesTheNearestLowerMinor) {
  REQUIRE_ROOT();
  PhoneSim sim(older_phone("16.9.1", {{"developer_tools", false}}), {.servers = true});
  const Json servers = sim.servers();
  ProgramOutput run =
      sim.cli({"set", udid, "1", "2"}, {{"TROVIA_CLASSIC_DDI_URL", servers["classic_ddi_url"]}, {"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Log lines go to standard output.
  EXPECT_NE(run.out.find("Using the developer disk image of iOS 16.7 for iOS 16.9.1"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(loaded), std::string::npos);
  std::vector<std::string> asked;
  for (const auto& d : sim.downloads()) asked.push_back(d["uri"].get<std::string>() + " " + d["status"].dump());
  EXPECT_EQ(asked, (std::vector<std::string>{"/classic/16.9/DeveloperDiskImage.dmg.signature 404",
                                             "/classic/16.8/DeveloperDiskImage.dmg.signature 404",
                                             "/classic/16.7/DeveloperDiskImage.dmg.signature 200",
                                             "/classic/16.7/DeveloperDiskImage.dmg 200"}));
  ASSERT_EQ(sim.events("upload").size(), 1u);
  EXPECT_EQ(sim.events("upload")[0]["sha256"], servers["classic_files"]["16.7"]["image_sha256"]);
  EXPECT_TRUE(fs::exists(sim_e2e::cache_under(sim.dir() / ".config") / "16.7" / "DeveloperDiskImage.dmg"));

  // The 404s are kept: the next phone of that version takes 16.7 from the cache without asking,
  // and the doctor names that folder, as the command takes it.
  PhoneSim other(older_phone("16.9.1", {{"developer_tools", false}}));
  const std::map<std::string, std::string> env = {{"TROVIA_CLASSIC_DDI_URL", servers["classic_ddi_url"]},
                                                  {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}};
  ProgramOutput second = other.cli({"set", udid, "1", "2"}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(sim.downloads().size(), 4u);
  ASSERT_EQ(other.events("upload").size(), 1u);
  EXPECT_EQ(other.events("upload")[0]["sha256"], servers["classic_files"]["16.7"]["image_sha256"]);
  ProgramOutput doctor = other.cli({"doctor", udid}, env);
  const std::string files_line =
      "ok      developer files in the cache (" + (sim_e2e::cache_under(sim.dir() / ".config") / "16.7").string() + ")";
  EXPECT_NE(doctor.out.find(files_line + "\n"), std::string::npos) << doctor.out;
}

TEST(ClassicPhones, RefusalsAreOneSentence) {
  REQUIRE_ROOT();
  // phone holds the keys that set the case apart; err is the complete standard error expected.
  struct Case {
    const char* name;
    const char* version;
    Json phone;
    std::string err;
  };
  const Case cases[] = {
      {"no folder for the major", "14.2", Json::object(), "There is no developer disk image for iOS 14.2 to download.\n"},
      {"a locked phone", "16.7.10", {{"locked", true}},
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.\n"},
      {"Developer Mode off", "16.7.10", {{"developer_mode", false}},
       "Turn on Developer Mode on the iPhone: Settings \u203a Privacy & Security \u203a Developer Mode.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json phone = {{"developer_tools", false}};
    // Keys are merged twice: the case's over this default, then the result over the defaults in
    // older_phone, where developer_mode is true.
    phone.update(c.phone);
    PhoneSim sim(older_phone(c.version, phone), {.servers = true});
    ProgramOutput run = sim.cli({"set", udid, "1", "2"}, {{"TROVIA_CLASSIC_DDI_URL", sim.servers()["classic_ddi_url"]}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // A refused set must not reach the location service.
    EXPECT_TRUE(messages(sim).empty());
  }
  // Developer Mode came with iOS 16: a 15.8 phone mounts regardless.
  PhoneSim sim(older_phone("15.8", {{"developer_tools", false}, {"developer_mode", false}}), {.servers = true});
  ProgramOutput run = sim.cli({"set", udid, "1", "2"}, {{"TROVIA_CLASSIC_DDI_URL", sim.servers()["classic_ddi_url"]}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, loaded);
}

// Metres between two points on the sphere the tool measures with.
double distance(double lat1, double lon1, double lat2, double lon2) {
  // The haversine formula: 0.0018 degrees of latitude, the first leg of the route below, come to
  // about 200.2 m.
  constexpr double r = 6371000.0, rad = 3.14159265358979323846 / 180;
  const double a = std::pow(std::sin((lat2 - lat1) * rad / 2), 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::pow(std::sin((lon2 - lon1) * rad / 2), 2);
  return 2 * r * std::asin(std::sqrt(a));
}

struct Spot {
  double latitude, longitude;
};

// ~200 m north, then ~100 m east.
const Spot route_points[] = {{48.85, 2.35}, {48.8518, 2.35}, {48.8518, 2.35136}};

// Whether a sent position lies on one of the route's segments (the detour it makes is
// rounding: eight decimals are about a millimetre).
bool on_route(const Json& message, std::span<const Spot> route) {
  // The message carries coordinates as text.
  const double lat = std::stod(message["latitude"].get<std::string>());
  const double lon = std::stod(message["longitude"].get<std::string>());
  // Written as i + 1 < size so that an empty route does not wrap below zero; with fewer than two
  // points there is no segment and the answer is false.
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    const Spot a = route[i], b = route[i + 1];
    const double detour = distance(a.latitude, a.longitude, lat, lon) + distance(lat, lon, b.latitude, b.longitude) -
                          distance(a.latitude, a.longitude, b.latitude, b.longitude);
    if (detour < 0.01) return true;
  }
  return false;
}

// The command line without the program's name: the command, the phone, the speed, then one
// "latitude,longitude" argument for each point.
std::vector<std::string> route_args(std::span<const Spot> route, const std::string& speed) {
  std::vector<std::string> args = {"route", udid, speed};
  for (const auto& p : route) {
    std::ostringstream point;
    // The default of six significant digits just holds 48.8518; ten leave room for finer
    // coordinates.
    point.precision(10);
    point << p.latitude << "," << p.longitude;
    args.push_back(point.str());
  }
  return args;
}

TEST(ClassicRoute, TheToolSendsOnePositionASecondAlongTheRoute) {
  REQUIRE_ROOT();
  PhoneSim sim(older_phone("16.7.10"));
  const auto started = Clock::now();
  ProgramOutput run = sim.cli(route_args(route_points, "50"));
  const auto took = Clock::now() - started;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The walk itself takes six seconds; the rest is room for starting up and connecting.
  EXPECT_LT(took, 15s);

  const auto closed = ends(sim, 1);
  const auto seen = messages(sim);
  // 300 m at 50 m/s: the start and then one position a second until the end, six seconds on.
  ASSERT_GE(seen.size(), 6u);
  ASSERT_LE(seen.size(), 8u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]["kind"], "set");
    EXPECT_TRUE(on_route(seen[i], route_points)) << seen[i].dump();
    if (i > 0) {
      // The last step is a little shorter in metres but still comes a full second after the one
      // before.
      EXPECT_NEAR(seen[i]["at_ms"].get<double>() - seen[i - 1]["at_ms"].get<double>(), 1000.0, 200.0);
    }
  }
  // Compared as text, so the two ends must come through digit for digit; the walk hands them out
  // as given and does not compute them.
  EXPECT_EQ(seen.front()["latitude"], "48.85");
  EXPECT_EQ(seen.front()["longitude"], "2.35");
  EXPECT_EQ(seen.back()["latitude"], "48.8518");
  EXPECT_EQ(seen.back()["longitude"], "2.35136");
  // One connection for the whole route, closed by the client once the last point was out.
  EXPECT_EQ(lockdown_starts(sim, location_service), 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["clean"], true);
}

// Reads until the end of the stream and closes the descriptor. It blocks while a process still
// holds the other end open, so it is called after the child has been reaped.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

// The tool is spawned directly, because a signal has to reach it in the middle of the walk and cli
// hands back a finished run. The environment that leads it to the simulator is therefore set up by
// hand.
TEST(ClassicRoute, AnInterruptEndsTheWalkAtOnceWithTheLastPositionSent) {
  REQUIRE_ROOT();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    PhoneSim sim(older_phone("16.7.10"));
    // The same route at 10 m/s: half a minute of walking.
    std::map<std::string, std::string> env = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
                                              {"HOME", sim.dir().string()},
                                              {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}};
    // About 299.7 m at 10 m/s is 30 seconds, or 31 positions if nothing stops it.
    std::vector<std::string> argv = route_args(route_points, "10");
    argv.insert(argv.begin(), TROVIA_CLI_PATH);
    auto child = sim_e2e::detail::spawn(argv, env);
    const auto deadline = Clock::now() + 40s;
    while (messages(sim).size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(messages(sim).size(), 3u) << "the walk never got going";
    // Positions go out once a second, so the signal is meant to land between two sends, while the
    // tool waits for its timer.
    std::this_thread::sleep_for(300ms);
    ::kill(child.pid, signal);
    const auto sent = Clock::now();
    int status = 0;
    pid_t done = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so a tool that ignores the signal
    // fails the checks below and does not hang the test.
    while ((done = ::waitpid(child.pid, &status, WNOHANG)) == 0 && Clock::now() - sent < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    const auto took = Clock::now() - sent;
    // Still running after five seconds: it is killed and reaped, and the status then shows
    // SIGKILL, which the check on the signal rejects.
    if (done == 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    }
    EXPECT_LT(took, 1s);
    // The process has to die of the signal itself; an ordinary exit with some status does not
    // count.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(drain(child.out), "");
    // Read to close the descriptor; what it says is not checked.
    drain(child.err);

    // Nothing comes on a connection after its end.
    const auto closed = ends(sim, 1);
    const auto seen = messages(sim);
    ASSERT_FALSE(seen.empty());
    // Far below the 31 of a full walk, so the signal did cut it short.
    EXPECT_LT(seen.size(), 10u);
    // Whole messages only: the last one is a position on the route, and nothing came after.
    EXPECT_EQ(seen.back()["kind"], "set");
    EXPECT_TRUE(on_route(seen.back(), route_points));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["clean"], true);
  }
}

TEST(ClassicRoute, AConnectionThatDropsIsOneSentence) {
  REQUIRE_ROOT();
  // close_after makes the simulated service hang up after two messages. At 50 m/s the route needs
  // seven, so the connection is lost in mid-walk.
  PhoneSim sim(older_phone("16.7.10", {{"services", {{location_service, {{"close_after", 2}}}}}}));
  ProgramOutput run = sim.cli(route_args(route_points, "50"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "The iPhone's location service dropped the connection.\n");
  // The positions sent before the break are still recorded, and the tool does not connect again to
  // send the rest.
  EXPECT_EQ(messages(sim).size(), 2u);
}

}  // namespace
