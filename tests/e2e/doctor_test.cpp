// doctor against the simulated phone: each thing that stands between a person and a location
// command, on its own, gives its FAIL line and skips what builds on it; a ready phone passes every
// step; and nothing is mounted, uploaded, downloaded or invoked on the way.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* location_service = "com.apple.coredevice.locationservice";
constexpr const char* lockdown_mounter = "com.apple.mobile.mobile_image_mounter";
constexpr const char* shim_mounter = "com.apple.mobile.mobile_image_mounter.shim.remote";
// These names appear in this order in the advice that lists what to copy, and the missing ones are
// named in the same order.
const char* const developer_files[] = {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"};

const std::vector<std::string> titles = {
    "usbmuxd daemon reachable",     "phone listed",
    "pairing record readable",      "lockdown session starts",
    "iOS version",                  "Developer Mode",
    "developer disk image mounted", "developer files in the cache",
    "the cached image has a build for this iPhone",
    "tunnel handshake",             "location service listed",
};
enum Index { Daemon, Listed, Pairing, Session, Version, Mode, Image, Files, Build, Tunnel, Services };

const std::string trust = "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.";
const std::string unlock = "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.";
const std::string developer_mode_off =
    "Turn on Developer Mode on the iPhone: Settings \u203a Privacy & Security \u203a Developer Mode.";

// A phone whose board and chip the cached manifest has no build for.
const Json newer_phone = {{"BoardId", 12}, {"ChipID", 0x8160}, {"CertificateSecurityMode", true},
                          {"EffectiveProductionMode", true}, {"EffectiveSecurityMode", true}, {"SecurityDomain", 1},
                          {"Ap,SikaFuse", 0}};

bool root() { return ::geteuid() == 0; }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would carry on.
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

// A USB phone named Ada on iOS 17.4.1 with Developer Mode on and its developer tools mounted;
// `phone` adds to or replaces its keys, `devices` replaces the daemon's list.
std::string scenario(const Json& phone = Json::object(), const Json& devices = nullptr) {
  // update replaces whole top-level keys. {"product_version", "17.2"} changes the version and
  // leaves the name and Developer Mode alone, but a nested value such as "services" is taken over
  // as given, not merged deeper.
  Json p = {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "17.4.1"}};
  // A caller that writes {} for the phone passes a null Json, not an empty object, and update
  // throws when given anything but an object. The check lets {} mean no changes.
  if (phone.is_object()) p.update(phone);
  Json list = devices.is_null() ? Json{{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}} : devices;
  return Json{{"devices", list}, {"phones", {{udid, p}}}}.dump();
}

// fill_cache and the tests must write where the client looks, so they go through this one path,
// and doctor passes the same folder as XDG_CONFIG_HOME when it builds the environment itself.
fs::path config_of(const PhoneSim& sim) { return sim.dir() / ".config"; }

// The three developer files in the client's cache, as a location command would have left them:
// the manifest is the real one, which has builds for the simulated phone's board and chip.
void fill_cache(const PhoneSim& sim) {
  const auto folder = sim_e2e::cache_under(config_of(sim));
  fs::create_directories(folder);
  for (const char* name : developer_files) std::ofstream(folder / name) << "cached " << name;
  fs::copy_file(sim_e2e::developer_fixtures() / "BuildManifest.plist", folder / "BuildManifest.plist",
                fs::copy_options::overwrite_existing);
}

// doctor with the client's usual environment; `socket` replaces the daemon's address.
ProgramOutput doctor(const PhoneSim& sim, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     const std::string& socket = {}) {
  // With no address given, the simulator's own way of running the client is used. Otherwise the
  // call is put together here: the daemon address is overwritten, while try_emplace keeps a HOME
  // or XDG_CONFIG_HOME that the caller has already set.
  if (socket.empty()) return sim.cli(std::move(args), std::move(env));
  args.insert(args.begin(), TROVIA_CLI_PATH);
  env["USBMUXD_SOCKET_ADDRESS"] = socket;
  env.try_emplace("HOME", sim.dir().string());
  env.try_emplace("XDG_CONFIG_HOME", config_of(sim).string());
  return sim_e2e::run_program(std::move(args), env);
}

// A newline at the end adds no empty last line, so a report of ten steps gives exactly ten
// entries. A blank line in the middle would count and break the size checks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole expected line, with the status padded to eight characters. ok(Version, "17.4.1") gives
// "ok      iOS version (17.4.1)", and without a detail the brackets are left out too.
std::string ok(Index i, const std::string& detail = {}) {
  return "ok      " + titles[i] + (detail.empty() ? "" : " (" + detail + ")");
}
std::string skipped(Index i) { return "skipped " + titles[i]; }

// What must never reach the phone or the web from the doctor.
void expect_nothing_changed(const PhoneSim& sim) {
  for (const auto& r : sim.records()) {
    const std::string event = r.value("event", "");
    EXPECT_NE(event, "upload") << r.dump();
    EXPECT_NE(event, "mount") << r.dump();
    EXPECT_NE(r.value("channel", ""), "tss") << r.dump();
    EXPECT_FALSE(r.value("channel", "") == "location" && r.contains("action")) << "invoked: " << r.dump();
    const Json& request = r.value("request", Json::object());
    if (r.contains("request") && (r.value("service", "") == lockdown_mounter || r.value("service", "") == shim_mounter)) {
      // Reading the list of mounted images, asking for the classic one by name, and reading the
      // phone's board and chip are all it may do.
      const std::string command = request.value("Command", "");
      EXPECT_TRUE(command == "CopyDevices" || command == "LookupImage" || command == "QueryPersonalizationIdentifiers")
          << r.dump();
    }
    EXPECT_NE(request.value("Request", ""), "Pair") << r.dump();
    EXPECT_NE(request.value("MessageType", ""), "SavePairRecord") << r.dump();
  }
}

// One obstacle and the report it must produce. Each step falls into one of three groups: the
// failing one, those in skipped, and the rest, which must be ok. A new step therefore has to be
// sorted into every case.
struct Case {
  const char* name;
  std::string scenario;
  bool cached = true;
  std::string socket;           // another daemon address; empty: the simulator's
  std::string phone = udid;     // the UDID asked for
  Index failing;
  // Left empty when the line cannot be written down beforehand, as with the cache folder of a
  // simulator that is not running yet. Then only the status and the title are compared.
  std::string failing_line;     // the whole FAIL line
  std::vector<Index> skipped;   // every other step is ok
};

TEST(Doctor, EachObstacleOnItsOwnFailsItsStepAndSkipsWhatBuildsOnIt) {
  REQUIRE_ROOT();
  const std::string absent = "00008110-000000000000000A";
  const std::vector<Case> cases = {
      {"no daemon", scenario(), true, "UNIX:/nonexistent/usbmuxd", udid, Daemon,
       "FAIL    usbmuxd daemon reachable (UNIX:/nonexistent/usbmuxd): Start usbmuxd, or set USBMUXD_SOCKET_ADDRESS "
       "to the address it listens on (UNIX:/path or host:port).",
       {Listed, Pairing, Session, Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"a daemon address of no known form", scenario(), true, "usbmuxd-somewhere", udid, Daemon,
       "FAIL    usbmuxd daemon reachable: Set USBMUXD_SOCKET_ADDRESS to UNIX:/path or host:port, or unset it.",
       {Listed, Pairing, Session, Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"phone not listed", scenario(), true, "", absent, Listed,
       "FAIL    phone listed: Can't reach the iPhone " + absent + ". Unlock it, or plug it in.",
       {Pairing, Session, Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"no pairing record", scenario({{"pair_record", "missing"}}), true, "", udid, Pairing,
       "FAIL    pairing record readable: " + trust, {Session, Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"untrusted host", scenario({{"pair_record", "foreign"}}), true, "", udid, Session,
       "FAIL    lockdown session starts: " + trust, {Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"locked phone",
       scenario({{"lockdown", {{"rules", {{{"match", {{"Request", "StartSession"}}}, {"error", "DeviceLocked"}}}}}}}),
       true, "", udid, Session, "FAIL    lockdown session starts: " + unlock,
       {Version, Mode, Image, Files, Build, Tunnel, Services}},
      {"iOS 17.2", scenario({{"product_version", "17.2"}}), true, "", udid, Version,
       "FAIL    iOS version (17.2): This iPhone runs iOS 17.2, which offers no way in over USB; update it to iOS "
       "17.4 or later.",
       {Image, Files, Build, Tunnel, Services}},
      {"Developer Mode off", scenario({{"developer_mode", false}}), true, "", udid, Mode,
       "FAIL    Developer Mode (off): " + developer_mode_off, {Services}},
      {"no image mounted", scenario({{"developer_tools", false}}), true, "", udid, Image,
       "FAIL    developer disk image mounted (none): Unlock the iPhone and run any location command once: it loads "
       "the developer tools.",
       {Services}},
      {"files not cached", scenario(), false, "", udid, Files, "", {Build}},
      {"a phone newer than the cached image", scenario({{"personalization_identifiers", newer_phone}}), true, "", udid,
       Build, "", {}},
      {"no location service in the table", scenario({{"rsd", {{"omit", {location_service}}}}}), true, "", udid,
       Services,
       "FAIL    location service listed: Restart the iPhone, unlock it, and run any location command once: it loads "
       "the developer tools again.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(c.scenario);
    if (c.cached) fill_cache(sim);
    const auto run = doctor(sim, {"doctor", c.phone}, {}, c.socket);
    EXPECT_EQ(run.status, 1);
    // Standard output is the report alone: log lines, if any, went to standard error.
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), titles.size()) << run.out;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const auto index = static_cast<Index>(i);
      SCOPED_TRACE(titles[i]);
      if (index == c.failing) {
        if (c.failing_line.empty()) {
          EXPECT_TRUE(lines[i].starts_with("FAIL    " + titles[i])) << lines[i];
        } else {
          EXPECT_EQ(lines[i], c.failing_line);
        }
      } else if (std::ranges::find(c.skipped, index) != c.skipped.end()) {
        EXPECT_EQ(lines[i], skipped(index));
      } else {
        EXPECT_TRUE(lines[i].starts_with("ok      " + titles[i])) << lines[i];
      }
    }
    expect_nothing_changed(sim);
  }
}

TEST(Doctor, NamesTheMissingFilesAndTheFolderToCopyThemInto) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario());
  // Starting from a full cache and then spoiling two of the three files shows that the report
  // separates them: Image.dmg is not named as missing, though the advice still lists all three as
  // the set to copy.
  fill_cache(sim);
  fs::remove(sim_e2e::cache_under(config_of(sim)) / "Image.dmg.trustcache");
  // An empty file is no file: a location command would download it again.
  std::ofstream(sim_e2e::cache_under(config_of(sim)) / "BuildManifest.plist", std::ios::trunc);
  const auto run = doctor(sim, {"doctor", udid});
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), titles.size()) << run.out;
  const auto folder = sim_e2e::cache_under(config_of(sim)).string();
  // The folder is known only once the simulator runs, so the expected line is built here and
  // compared whole, unlike in the table of obstacles above.
  EXPECT_EQ(lines[Files], "FAIL    developer files in the cache (missing Image.dmg.trustcache, BuildManifest.plist): "
                          "Run any location command where the internet is reachable, or copy Image.dmg, "
                          "Image.dmg.trustcache, BuildManifest.plist into " + folder + ".");
}

// The phone's board and chip against the cached manifest: the advice names them and the folder, and
// a manifest with the phone's build makes the step pass. Nothing is downloaded to find out.
TEST(Doctor, SaysWhenTheCachedImageHasNoBuildForThePhone) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"personalization_identifiers", newer_phone}}), {.servers = true});
  fill_cache(sim);
  const auto folder = sim_e2e::cache_under(config_of(sim));
  const auto lacking = doctor(sim, {"doctor", udid}, sim.developer_env("ddi_url_newer"));
  EXPECT_EQ(lacking.status, 1);
  auto lines = lines_of(lacking.out);
  ASSERT_EQ(lines.size(), titles.size()) << lacking.out;
  EXPECT_EQ(lines[Build], "FAIL    the cached image has a build for this iPhone (board 0x0C, chip 0x8160): Set "
                          "TROVIA_DDI_URL to the location of a newer image, or copy newer Image.dmg, "
                          "Image.dmg.trustcache, BuildManifest.plist into " + folder.string() + ".");
  for (Index later : {Tunnel, Services}) EXPECT_TRUE(lines[later].starts_with("ok      ")) << lines[later];

  // The advice followed: the newer manifest copied into the folder.
  fs::copy_file(fs::path(sim.servers()["newer_root"].get<std::string>()) / "BuildManifest.plist",
                folder / "BuildManifest.plist", fs::copy_options::overwrite_existing);
  const auto covered = doctor(sim, {"doctor", udid}, sim.developer_env("ddi_url_newer"));
  EXPECT_EQ(covered.status, 0) << covered.out;
  lines = lines_of(covered.out);
  ASSERT_EQ(lines.size(), titles.size()) << covered.out;
  EXPECT_EQ(lines[Build], ok(Build, "board 0x0C, chip 0x8160"));
  EXPECT_TRUE(sim.downloads().empty());
  expect_nothing_changed(sim);
}

// A phone before iOS 17 has no tunnel: the doctor asks its mounter for the classic image by name,
// looks for the image of its version in the cache, and starts the plain location service that
// lockdown offers, which it closes again without sending a position.
TEST(Doctor, FollowsTheClassicPathOfAPhoneBeforeSeventeen) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    Json phone;
    const char* cached_folder;  // the one version folder the cache holds, or none
    int status;
    std::vector<std::string> lines;  // the lines that differ from "ok <title>"; the others start so
  };
  const std::vector<Case> cases = {
      {"ready", {{"kind", "classic"}, {"product_version", "16.7.10"}}, "16.7", 0,
       {"ok      iOS version (16.7.10, classic developer disk image, no tunnel)",
        "ok      developer disk image mounted (Developer)",
        "ok      tunnel handshake (not needed: lockdown starts the location service)",
        "ok      location service listed (com.apple.dt.simulatelocation)"}},
      {"no image mounted", {{"kind", "classic"}, {"product_version", "16.7.10"}, {"developer_tools", false}}, "16.7", 1,
       {"FAIL    developer disk image mounted (none): Unlock the iPhone and run any location command once: it loads "
        "the developer tools.",
        skipped(Services)}},
      {"image not cached", {{"kind", "classic"}, {"product_version", "16.7.10"}}, nullptr, 1,
       {"FAIL    developer files in the cache (missing DeveloperDiskImage.dmg.signature, DeveloperDiskImage.dmg): "
        "Run any location command where the internet is reachable, or copy DeveloperDiskImage.dmg.signature, "
        "DeveloperDiskImage.dmg into "}},
      // A command asks the download location for the phone's own folder first and takes a lower
      // one only on a 404, which a doctor that asks nothing cannot know of.
      {"only a lower minor cached", {{"kind", "classic"}, {"product_version", "16.7.10"}}, "16.6", 1,
       {"FAIL    developer files in the cache (missing DeveloperDiskImage.dmg.signature, DeveloperDiskImage.dmg): "
        "Run any location command where the internet is reachable, or copy DeveloperDiskImage.dmg.signature, "
        "DeveloperDiskImage.dmg into "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(c.phone));
    if (c.cached_folder) {
      const auto folder = sim_e2e::cache_under(config_of(sim)) / c.cached_folder;
      fs::create_directories(folder);
      for (const char* name : {"DeveloperDiskImage.dmg", "DeveloperDiskImage.dmg.signature"}) {
        std::ofstream(folder / name) << "cached " << name;
      }
    }
    const auto run = doctor(sim, {"doctor", udid});
    EXPECT_EQ(run.status, c.status) << run.out;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), titles.size()) << run.out;
    for (const auto& expected : c.lines) {
      const bool whole = std::ranges::find(lines, expected) != lines.end();
      const bool prefix = std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(expected); });
      EXPECT_TRUE(whole || prefix) << expected << "\n" << run.out;
    }
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("FAIL") && c.status == 0) << line;
    // Missing files are to be copied where the command would look first: the phone's own version.
    const auto own_folder = (sim_e2e::cache_under(config_of(sim)) / "16.7").string();
    for (const auto& line : lines) {
      if (!line.starts_with("FAIL    developer files")) continue;
      EXPECT_TRUE(line.ends_with(" into " + own_folder + ".")) << line;
    }
    expect_nothing_changed(sim);
    for (const auto& r : sim.events("simulate_location")) ADD_FAILURE() << "a position was sent: " << r.dump();
  }
}

TEST(Doctor, AReadyPhonePassesEveryStep) {
  REQUIRE_ROOT();
  const Json both = {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}},
                     {{"udid", udid}, {"device_id", 2}, {"connection", "Network"}, {"address", "10.0.0.5"}}};
  PhoneSim sim(scenario({}, both));
  fill_cache(sim);
  const auto run = doctor(sim, {"doctor", udid});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected = {
      ok(Daemon, "UNIX:" + sim.socket_path()),
      ok(Listed, "usb, wifi"),
      ok(Pairing),
      ok(Session, "Ada"),
      ok(Version, "17.4.1"),
      ok(Mode, "on"),
      ok(Image, "Personalized"),
      ok(Files, sim_e2e::cache_under(config_of(sim)).string()),
      ok(Build, "board 0x08, chip 0x8110"),
      ok(Tunnel),
      ok(Services),
  };
  EXPECT_EQ(lines_of(run.out), expected);
  expect_nothing_changed(sim);
}

// With the files neither cached nor mounted and the web servers at hand, the doctor still fetches
// nothing: the servers see no request and the cache folder is not even made.
TEST(Doctor, DownloadsNothingAndWritesNoCache) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"developer_tools", false}}), {.servers = true});
  const auto run = doctor(sim, {"doctor", udid}, sim.developer_env());
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), titles.size()) << run.out;
  EXPECT_TRUE(lines[Image].starts_with("FAIL    ")) << lines[Image];
  EXPECT_TRUE(lines[Files].starts_with("FAIL    ")) << lines[Files];
  // The image and the files are both missing, so a client that wanted to download would have had
  // reason to. An empty list therefore shows restraint and not merely a lack of need.
  EXPECT_TRUE(sim.downloads().empty());
  EXPECT_FALSE(fs::exists(config_of(sim) / "trovia"));
  expect_nothing_changed(sim);
}

// The report as JSON, read by Python's own parser rather than the library that wrote it.
Json parsed_by_python(const PhoneSim& sim, const std::string& text) {
  // The report goes through a file whose path is passed as an argument, so nothing in it needs
  // quoting for the command line.
  const auto file = sim.dir() / "report.json";
  std::ofstream(file) << text;
  // The assert also fixes the outer form: exactly one newline, at the very end. If it or the
  // parser fails, Python exits with an error, its message is shown by the check below, and the
  // caller gets a null Json that its own is_object check stops at.
  const std::string program =
      "import json, sys\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    text = f.read()\n"
      "assert text.endswith('\\n') and text.count('\\n') == 1, 'one line'\n"
      "report = json.loads(text)\n"
      "print(json.dumps(report, sort_keys=True))\n";
  const auto run = sim_e2e::run_program({"/usr/bin/python3", "-c", program, file.string()}, {});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0 ? Json::parse(run.out) : Json();
}

TEST(Doctor, JsonCarriesThePhonesFactsAndEveryStep) {
  REQUIRE_ROOT();
  struct JsonCase {
    const char* name;
    Json phone;
    int status;
    Json facts;
    std::vector<std::string> statuses;
  };
  const Json mounted = Json::array({"Personalized"});
  const std::vector<JsonCase> cases = {
      {"ready",
       {{"values", {{{"key", "ProductType"}, {"value", "iPhone14,2"}, {"clear", true}}}}},
       0,
       {{"udid", udid}, {"name", "Ada"}, {"connections", {"usb"}}, {"ios_version", "17.4.1"},
        {"product_type", "iPhone14,2"}, {"developer_mode", "on"}, {"mounted_images", mounted}, {"ready", true}},
       std::vector<std::string>(11, "ok")},
      {"iOS 17.2",
       {{"product_version", "17.2"}},
       1,
       {{"udid", udid}, {"name", "Ada"}, {"connections", {"usb"}}, {"ios_version", "17.2"}, {"product_type", nullptr},
        {"developer_mode", "on"}, {"mounted_images", nullptr}, {"ready", false}},
       {"ok", "ok", "ok", "ok", "fail", "ok", "skipped", "skipped", "skipped", "skipped", "skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(c.phone));
    fill_cache(sim);
    const auto run = doctor(sim, {"doctor", "--json", udid});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    const Json report = parsed_by_python(sim, run.out);
    ASSERT_TRUE(report.is_object()) << run.out;
    for (const auto& [key, value] : c.facts.items()) EXPECT_EQ(report[key], value) << key;
    ASSERT_EQ(report["steps"].size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const Json& step = report["steps"][i];
      EXPECT_EQ(step["title"], titles[i]);
      EXPECT_EQ(step["status"], c.statuses[i]) << step.dump();
      EXPECT_EQ(step["advice"].is_string(), c.statuses[i] == "fail") << step.dump();
    }
    expect_nothing_changed(sim);
  }
}

// This test needs neither root nor a simulator. The daemon address leads nowhere, and a
// well-formed call would give a report and status 1, as in the case without a daemon. Status 2
// with an empty standard output shows that the form was refused first. "Doctor" is among the cases
// because command words are case-sensitive.
TEST(Doctor, AMalformedFormIsAUsageFailure) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"doctor"}, {"doctor", "--json"}, {"doctor", "a", "b"}, {"doctor", "--verbose", "a"}, {"Doctor", "a"}}) {
    std::vector<std::string> argv = {TROVIA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = sim_e2e::run_program(argv, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/path"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | "
              "route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>\n");
  }
}

// A phone that stops answering in the middle of a step: the report still comes, within the limit,
// and names the step where the time ran out.
TEST(DoctorSlow, APhoneThatStopsAnsweringEndsTheReportAtTheLimit) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"services", {{lockdown_mounter, {{"rules", {{{"match", {{"Command", "CopyDevices"}}},
                                                                         {"stall", true}}}}}}}}}));
  fill_cache(sim);
  const auto started = std::chrono::steady_clock::now();
  const auto run = doctor(sim, {"doctor", udid});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(took, 75s);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), titles.size()) << run.out;
  EXPECT_EQ(lines[Image], "FAIL    " + titles[Image] + ": The iPhone stopped answering. Unlock it, or plug it in.");
  for (Index later : {Files, Build, Tunnel, Services}) EXPECT_EQ(lines[later], skipped(later));
}

}  // namespace
