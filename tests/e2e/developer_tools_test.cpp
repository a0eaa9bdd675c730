// The developer-tools check at the start of a location session, against the simulated phone:
// which image lists count as loaded, and that a session stops before the tunnel when they are
// missing and cannot be fetched.
#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* mounter = "com.apple.mobile.mobile_image_mounter";
constexpr const char* proxy = "com.apple.internal.devicecompute.CoreDeviceProxy";

std::string one_phone(const Json& phone) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}};
  p.update(phone);
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, p}}}}
      .dump();
}

std::vector<std::string> services_started(const PhoneSim& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.requests("lockdown")) {
    if (r["request"]["Request"] == "StartService") out.push_back(r["request"]["Service"]);
  }
  return out;
}

TEST(DeveloperTools, OnlyAPersonalizedImageLetsTheSessionGoOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the simulated phone needs root for its network namespace";
  struct Case {
    std::string name;
    Json phone;
    std::string err;  // empty: the session goes all the way
  };
  // Nothing listens on the discard port: the developer files cannot be fetched, and that one
  // line is the whole failure.
  const std::string missing = "*";
  const Case cases[] = {
      {"personalized among others",
       {{"mounted_images", {{{"DiskImageType", "Developer"}}, {{"DiskImageType", "Personalized"}}}}}, ""},
      {"no images", {{"developer_tools", false}}, missing},
      {"a developer image", {{"mounted_images", {{{"DiskImageType", "Developer"}}}}}, missing},
      {"lower case", {{"mounted_images", {{{"DiskImageType", "personalized"}}}}}, missing},
      {"a locked phone refuses the list",
       {{"services", {{mounter, {{"rules", {{{"match", {{"Command", "CopyDevices"}}}, {"error", "DeviceLocked"}}}}}}}}},
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone));
    auto run = sim.cli({"set", udid, "1", "2"},
                       {{"TROVIA_DDI_URL", "http://127.0.0.1:9/ddi"}, {"TROVIA_TSS_URL", "http://127.0.0.1:9/tss"}});
    if (c.err == missing) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
    // Without the tools, no tunnel is ever asked for.
    const std::vector<std::string> started =
        c.err.empty() ? std::vector<std::string>{mounter, proxy} : std::vector<std::string>{mounter};
    EXPECT_EQ(services_started(sim), started);
  }
}

}  // namespace
