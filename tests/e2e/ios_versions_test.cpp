// The iOS version a phone reports decides the way in before anything is fetched: 17.0 to 17.3 and
// 16 get their one sentence with nothing downloaded, signed, uploaded or tunnelled; 17.4 and later
// go the tunnel's way as they always did.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";

bool root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

// A phone on this version whose developer tools are not mounted yet: a run that went on would
// download the files, ask for a ticket and upload the image.
std::string phone_on(const std::string& version, bool tools_mounted) {
  Json phone = {{"name", "Ada"}, {"developer_mode", true}, {"product_version", version},
                {"developer_tools", tools_mounted}};
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, phone}}}}
      .dump();
}

std::vector<Json> invocations(const PhoneSim& sim) {
  std::vector<Json> out;
  for (const auto& r : sim.records()) {
    if (r.value("channel", "") == "location" && r.contains("action")) out.push_back(r);
  }
  return out;
}

int signing_requests(const PhoneSim& sim) {
  int n = 0;
  for (const auto& r : sim.records()) n += r.value("channel", "") == "tss";
  return n;
}

TEST(IosVersions, ThoseTheTunnelCannotReachGetTheirSentenceBeforeAnythingIsFetched) {
  REQUIRE_ROOT();
  struct Case {
    const char* version;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"17.2", "This iPhone runs iOS 17.2, which offers no way in over USB; update it to iOS 17.4 or later.\n"},
      {"17.0", "This iPhone runs iOS 17.0, which offers no way in over USB; update it to iOS 17.4 or later.\n"},
  };
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"set", udid, "1", "2"}, {"clear", udid}}) {
      SCOPED_TRACE(std::string(c.version) + " " + args[0]);
      PhoneSim sim(phone_on(c.version, false), {.servers = true});
      const auto run = sim.cli(args, sim.developer_env());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.sentence);
      EXPECT_TRUE(sim.downloads().empty());
      EXPECT_EQ(signing_requests(sim), 0);
      EXPECT_TRUE(sim.events("upload").empty());
      EXPECT_TRUE(sim.events("mount").empty());
      EXPECT_EQ(sim.count("lockdown", "Service", proxy_service), 0);
      EXPECT_TRUE(invocations(sim).empty());
      EXPECT_TRUE(sim_e2e::cached_names(sim.dir() / ".config").empty());
    }
  }
}

TEST(IosVersions, ThoseTheTunnelServesWorkAsBefore) {
  REQUIRE_ROOT();
  for (const char* version : {"17.4", "17.4.1", "18.0", "18", "26.0.1"}) {
    SCOPED_TRACE(version);
    PhoneSim sim(phone_on(version, true));
    const auto run = sim.cli({"set", udid, "48.85837", "2.294481"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(invocations(sim).size(), 1u);
    EXPECT_EQ(sim.count("lockdown", "Service", proxy_service), 1);
  }
}

// The whole load of the developer tools still runs for a phone the tunnel serves: the files come
// from the web, the ticket from the signing server, the image goes up and is mounted.
TEST(IosVersions, APhoneTheTunnelServesStillLoadsItsDeveloperTools) {
  REQUIRE_ROOT();
  for (const char* version : {"17.4", "26.0"}) {
    SCOPED_TRACE(version);
    PhoneSim sim(phone_on(version, false), {.servers = true});
    const auto run = sim.cli({"set", udid, "1", "2"}, sim.developer_env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Loaded the developer tools on the iPhone.\n");
    EXPECT_EQ(sim.downloads().size(), 3u);
    EXPECT_EQ(sim.events("mount").size(), 1u);
    EXPECT_EQ(invocations(sim).size(), 1u);
  }
}

}  // namespace
