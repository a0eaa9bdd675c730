// The client loading the developer tools onto the simulated phone: files from the web server,
// a ticket from the signing server, the upload and the mount.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
namespace fs = std::filesystem;

constexpr const char* udid = "00008110-001C195E3A01801E";
const std::string loaded = "Loaded the developer tools on the iPhone.\n";

std::string one_phone(const Json& phone, const Json& extra = Json::object()) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}, {"developer_tools", false}};
  p.update(phone);
  Json scenario = {{"devices", {{{"udid", udid}, {"device_id", 1}}}}, {"phones", {{udid, p}}}};
  scenario.update(extra);
  return scenario.dump();
}

using sim_e2e::cache_under;
using sim_e2e::cached_names;

const std::vector<std::string> all_files = {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"};

TEST(DeveloperToolsLoading, MountsOnceFromEveryKindOfAddress) {
  for (const char* address : {"ddi_url", "ddi_url_https", "ddi_url_redirect", "ddi_url_chunked"}) {
    SCOPED_TRACE(address);
    PhoneSim sim(one_phone(Json::object()), {.servers = true});
    auto first = sim.cli({"set", udid, "1", "2"}, sim.developer_env(address));
    EXPECT_EQ(first.err, loaded);
    EXPECT_EQ(first.status, 0);
    auto uploads = sim.events("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["sha384"], sim.servers()["image_sha384"]);
    auto mounts = sim.events("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0]["checks"],
              Json({{"uploaded", true}, {"signature_matches_upload", true}, {"signature_known", true},
                    {"trust_cache_matches", true}}));
    auto tss = sim.requests("tss");
    ASSERT_EQ(tss.size(), 1u);
    EXPECT_EQ(tss[0]["problems"], Json::array());

    // The phone keeps the image and the client its cache: nothing is fetched or sent again.
    std::size_t downloads = sim.downloads().size();
    auto second = sim.cli({"set", udid, "1", "2"}, sim.developer_env(address));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(sim.downloads().size(), downloads);
    EXPECT_EQ(sim.events("upload").size(), 1u);
  }
}

TEST(DeveloperToolsLoading, FollowsWhatThePhoneAndServersSay) {
  struct Case {
    std::string name;
    Json phone;
    Json extra;
    std::string err;
    std::size_t tss_requests;
    std::size_t mounts;
    std::size_t downloads = 3;
    std::vector<std::string> cached = all_files;
  };
  const Case cases[] = {
      {"a phone holding the manifest", {{"personalization_manifest", "bWFuaWZlc3Q="}}, Json::object(), loaded, 0, 1},
      {"a locked phone",
       {{"locked", true}},
       Json::object(),
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.\n",
       1,
       0},
      {"a refusing signing server", Json::object(), {{"tss", {{"status", 94}, {"message", "no"}}}}, "", 2, 0},
      // Only the lockdown entry refuses: the shim mounts, and the files come from the cache.
      {"a lockdown mount failing unlocked",
       {{"services",
         {{"com.apple.mobile.mobile_image_mounter",
           {{"rules", {{{"match", {{"Command", "MountImage"}}}, {"error", "InternalError"}}}}}}}}},
       Json::object(),
       loaded,
       2,
       1},
      {"a missing trust cache",
       Json::object(),
       {{"developer_files", {{"missing", {"Image.dmg.trustcache"}}}}},
       "Couldn't download Apple's developer files (Image.dmg.trustcache: HTTP 404). Check the internet "
       "connection.\n",
       0,
       0,
       2,
       {"Image.dmg"}},
      {"a chip identifier as text",
       {{"unique_chip_id", "0x1C195E3A01801E"}},
       Json::object(),
       "The iPhone didn't report its chip ID.\n",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone, c.extra), {.servers = true});
    auto run = sim.cli({"set", udid, "1", "2"}, sim.developer_env());
    EXPECT_EQ(sim.downloads().size(), c.downloads);
    EXPECT_EQ(cached_names(sim.dir() / ".config"), c.cached);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.status, 0);
    }
    EXPECT_EQ(sim.requests("tss").size(), c.tss_requests);
    EXPECT_EQ(sim.events("mount").size(), c.mounts);
  }
}

TEST(DeveloperToolsLoading, TakesOverTheFormerFolderOnce) {
  // A refusing signing server: every run gets as far as the cache, and none mounts.
  PhoneSim sim(one_phone(Json::object(), {{"tss", {{"status", 94}, {"message", "no"}}}}), {.servers = true});
  const fs::path config = sim.dir() / "config";
  const std::map<std::string, std::string> env = [&] {
    auto e = sim.developer_env();
    e["XDG_CONFIG_HOME"] = config.string();
    return e;
  }();
  fs::create_directories(config / "quillon");
  fs::copy(sim.dir() / "servers" / "web" / "www" / "ddi", config / "quillon" / "DeveloperDiskImage");

  sim.cli({"set", udid, "1", "2"}, env);
  EXPECT_FALSE(fs::exists(config / "quillon"));
  EXPECT_EQ(cached_names(config), all_files);
  EXPECT_EQ(sim.downloads().size(), 0u);

  // Both folders present: neither is touched again.
  fs::create_directories(config / "quillon");
  std::ofstream(config / "quillon" / "kept") << "kept";
  sim.cli({"set", udid, "1", "2"}, env);
  EXPECT_TRUE(fs::exists(config / "quillon" / "kept"));
  EXPECT_FALSE(fs::exists(config / "trovia" / "kept"));
  EXPECT_EQ(cached_names(config), all_files);
  EXPECT_EQ(sim.downloads().size(), 0u);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A download cut halfway stays in the cache as a partial file with nginx's validator, and the
// next run asks for the rest; whatever the server then does with the Range, the cache ends with
// exactly the file it serves.
TEST(DeveloperToolsLoading, ResumesACutDownload) {
  struct Case {
    std::string name;
    std::string address;
    bool file_changes;
    int status;  // nginx's answer to the resuming request
  };
  const Case cases[] = {
      {"nginx over http", "ddi_url", false, 206},
      {"nginx over https", "ddi_url_https", false, 206},
      {"a server that ignores ranges", "ddi_url_no_range", false, 200},
      {"a file that changed on the server", "ddi_url", true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(Json::object()), {.servers = true});
    const fs::path cache = cache_under(sim.dir() / ".config");
    const fs::path served = sim.dir() / "servers" / "web" / "www" / "ddi" / "Image.dmg";
    auto cut = sim.cli({"set", udid, "1", "2"}, sim.developer_env("ddi_url_cut"));
    EXPECT_NE(cut.status, 0);
    ASSERT_EQ(cached_names(sim.dir() / ".config"),
              (std::vector<std::string>{"Image.dmg.partial", "Image.dmg.partial.validator"}));
    const auto half = fs::file_size(cache / "Image.dmg.partial");
    EXPECT_EQ(half, sim.servers()["image_size"].get<std::uintmax_t>() / 2);
    if (c.file_changes) {
      // Another size and another time: nginx's validator changes with either.
      std::ofstream(served, std::ios::binary | std::ios::app) << "a newer build";
      fs::last_write_time(served, fs::last_write_time(served) + std::chrono::seconds(10));
    }

    auto whole = sim.cli({"set", udid, "1", "2"}, sim.developer_env(c.address));
    auto downloads = sim.downloads();
    ASSERT_FALSE(downloads.empty());
    EXPECT_TRUE(downloads[0]["uri"].get<std::string>().ends_with("/ddi/Image.dmg")) << downloads[0]["uri"];
    EXPECT_EQ(downloads[0]["range"], "bytes=" + std::to_string(half) + "-");
    EXPECT_FALSE(downloads[0]["if_range"].get<std::string>().empty());
    EXPECT_EQ(downloads[0]["status"], c.status);
    EXPECT_EQ(cached_names(sim.dir() / ".config"), all_files);
    EXPECT_TRUE(read_file(cache / "Image.dmg") == read_file(served)) << "the cached image is not the served one";
    // A changed image no longer matches its ticket; the phone then refuses it, as it should.
    if (!c.file_changes) {
      EXPECT_EQ(whole.err, loaded);
      EXPECT_EQ(sim.events("upload").at(0)["sha384"], sim.servers()["image_sha384"]);
    }
  }
}

// A phone newer than the image: the cached manifest has no build for its board and chip.
const Json newer_phone = {{"personalization_identifiers",
                           {{"BoardId", 12}, {"ChipID", 0x8160}, {"CertificateSecurityMode", true},
                            {"EffectiveProductionMode", true}, {"EffectiveSecurityMode", true}, {"SecurityDomain", 1},
                            {"Ap,SikaFuse", 0}}}};
const std::string bad_manifest = "bad build manifest\n";

// The first run brings the files and finds no build; its manifest is what the location has, so it
// asks no more. The next run asks the location once, with each file's validator, whether the
// files have changed: newer ones replace the cache and mount; the same ones, or no answer at all,
// leave the cache as it was and end the run with its usual line.
TEST(DeveloperToolsLoading, APhoneThatTheCachedImageLacksAsksOnceForNewerFiles) {
  struct Case {
    std::string name;
    std::string address;
    std::string err;
    std::vector<int> answers;  // nginx's status for each conditional request, in file order
    bool newer;                // the cache ends with the newer files
  };
  const Case cases[] = {
      {"newer files", "ddi_url_newer", loaded, {200, 200, 200}, true},
      {"the same files", "ddi_url", bad_manifest, {304, 304, 304}, false},
      // Not nginx: its one request is in the simulator's record.
      {"a location that never answers", "ddi_url_silent", bad_manifest, {}, false},
  };
  const char* const order[] = {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(newer_phone), {.servers = true});
    const fs::path cache = cache_under(sim.dir() / ".config");
    auto first = sim.cli({"set", udid, "1", "2"}, sim.developer_env());
    EXPECT_EQ(first.err, bad_manifest);
    EXPECT_EQ(first.status, 1);
    ASSERT_EQ(sim.downloads().size(), 3u);
    for (const auto& d : sim.downloads()) EXPECT_EQ(d["if_none_match"], "") << d.dump();

    const auto started = std::chrono::steady_clock::now();
    auto second = sim.cli({"set", udid, "1", "2"}, sim.developer_env(c.address));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.err, c.err);
    EXPECT_EQ(second.status, c.newer ? 0 : 1);
    // Well within the command's limit, even when the location says nothing.
    EXPECT_LT(took, std::chrono::seconds(30));

    auto asked = sim.downloads();
    asked.erase(asked.begin(), asked.begin() + 3);
    ASSERT_EQ(asked.size(), c.answers.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_TRUE(asked[i]["uri"].get<std::string>().ends_with(std::string("/") + order[i])) << asked[i].dump();
      EXPECT_TRUE(asked[i]["if_none_match"].get<std::string>().starts_with("\"")) << asked[i].dump();
      EXPECT_EQ(asked[i]["status"], c.answers[i]);
    }
    // Silence about the first file ends the asking: the others are not asked about.
    std::vector<Json> unlogged;
    for (const auto& r : sim.records()) {
      if (r.value("channel", "") == "web_backend") unlogged.push_back(r);
    }
    if (c.address == "ddi_url_silent") {
      ASSERT_EQ(unlogged.size(), 1u);
      EXPECT_EQ(unlogged[0]["target"], "/silent/ddi/Image.dmg");
      EXPECT_TRUE(unlogged[0]["if_none_match"].get<std::string>().starts_with("\"")) << unlogged[0].dump();
    } else {
      EXPECT_TRUE(unlogged.empty());
    }
    const fs::path expected = c.newer ? fs::path(sim.servers()["newer_root"].get<std::string>())
                                      : sim.dir() / "servers" / "web" / "www" / "ddi";
    EXPECT_EQ(cached_names(sim.dir() / ".config"), all_files);
    for (const char* name : order) {
      EXPECT_TRUE(read_file(cache / name) == read_file(expected / name)) << name << " is not the expected one";
    }
    const auto uploads = sim.events("upload");
    if (c.newer) {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0]["sha384"], sim.servers()["newer_image_sha384"]);
      ASSERT_EQ(sim.requests("tss").size(), 1u);
      EXPECT_EQ(sim.requests("tss")[0]["problems"], Json::array());
    } else {
      EXPECT_TRUE(uploads.empty());
      EXPECT_TRUE(sim.requests("tss").empty());
    }
  }
}

// A device lab: eight phones, each behind a simulator of its own, set at once on an empty cache.
// Every run loads the tools onto its phone, and the web server sees each file asked for once.
TEST(DeveloperToolsLoading, EightPhonesAtOnceDownloadEachFileOnce) {
  constexpr int phones = 8;
  // Each phone holds its ticket already: the signing server beside the web server knows only
  // the phone beside it.
  const std::string phone = one_phone({{"personalization_manifest", "bWFuaWZlc3Q="}});
  PhoneSim web(phone, {.servers = true});
  std::vector<std::unique_ptr<PhoneSim>> sims;
  for (int i = 0; i < phones; ++i) sims.push_back(std::make_unique<PhoneSim>(phone));
  std::vector<std::future<sim_e2e::ProgramOutput>> runs;
  for (const auto& sim : sims) {
    auto env = web.developer_env();
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim->socket_path();
    env["HOME"] = web.dir().string();
    env["XDG_CONFIG_HOME"] = (web.dir() / ".config").string();
    runs.push_back(std::async(std::launch::async, [env] {
      return sim_e2e::run_program({TROVIA_CLI_PATH, "set", udid, "1", "2"}, env);
    }));
  }
  for (auto& run : runs) {
    const auto output = run.get();
    EXPECT_EQ(output.err, loaded);
    EXPECT_EQ(output.status, 0);
  }
  std::map<std::string, int> asked;
  for (const auto& download : web.downloads()) ++asked[download["uri"].get<std::string>()];
  EXPECT_EQ(asked, (std::map<std::string, int>{
                       {"/ddi/BuildManifest.plist", 1}, {"/ddi/Image.dmg", 1}, {"/ddi/Image.dmg.trustcache", 1}}));
  for (const auto& sim : sims) {
    const auto uploads = sim->events("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["sha384"], web.servers()["image_sha384"]);
  }
}

// A link too slow for the whole image within the time limit: the run that the limit ends keeps
// what came, and the next carries on from there instead of starting over.
TEST(DownloadResumeSlow, ARunEndedByTheTimeLimitIsContinuedByTheNext) {
  constexpr std::uintmax_t image_size = 4 << 20;
  PhoneSim sim(one_phone(Json::object(), {{"developer_files", {{"image_size", image_size}, {"rate", 32768}}}}),
               {.servers = true});
  auto first = sim.cli({"set", udid, "1", "2"}, sim.developer_env("ddi_url_slow"));
  EXPECT_EQ(first.status, 1);
  const fs::path partial = cache_under(sim.dir() / ".config") / "Image.dmg.partial";
  ASSERT_TRUE(fs::exists(partial));
  const auto part = fs::file_size(partial);
  EXPECT_GT(part, 0u);
  EXPECT_LT(part, image_size);

  auto second = sim.cli({"set", udid, "1", "2"}, sim.developer_env());
  EXPECT_EQ(second.err, loaded);
  const auto downloads = sim.downloads();
  const auto resumed = std::ranges::find_if(downloads, [](const Json& d) { return d["range"] != ""; });
  ASSERT_NE(resumed, downloads.end()) << "no request asked for a range";
  EXPECT_EQ((*resumed)["uri"], "/ddi/Image.dmg");
  EXPECT_EQ((*resumed)["range"], "bytes=" + std::to_string(part) + "-");
  EXPECT_EQ((*resumed)["status"], 206);
  EXPECT_EQ(sim.events("upload").at(0)["sha384"], sim.servers()["image_sha384"]);
}

}  // namespace
