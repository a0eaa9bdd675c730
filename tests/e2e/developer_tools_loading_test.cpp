// The client loading the developer tools onto the simulated phone: files from the web server,
// a ticket from the signing server, the upload and the mount.
#include <string>


#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

constexpr const char* udid = "00008110-001C195E3A01801E";
const std::string loaded = "Loaded the developer tools on the iPhone.\n";

std::string one_phone(const Json& phone, const Json& extra = Json::object()) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}, {"developer_tools", false}};
  p.update(phone);
  Json scenario = {{"devices", {{{"udid", udid}, {"device_id", 1}}}}, {"phones", {{udid, p}}}};
  scenario.update(extra);
  return scenario.dump();
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone, c.extra), {.servers = true});
    auto run = sim.cli({"set", udid, "1", "2"}, sim.developer_env());
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.status, 0);
    }
    EXPECT_EQ(sim.requests("tss").size(), c.tss_requests);
    EXPECT_EQ(sim.events("mount").size(), c.mounts);
  }
}

}  // namespace
