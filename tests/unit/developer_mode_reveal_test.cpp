#include <gtest/gtest.h>

#include "core/reveal.hpp"
#include "lockdown_test_support.hpp"
#include "tethra/services/amfi.hpp"

namespace trovia {
namespace {

using tethra::plist::Dictionary;

TEST(DeveloperModeReveal, RequestIsActionZero) { EXPECT_EQ(tethra::amfi::reveal_request(), (Dictionary{{"action", 0}})); }

TEST(DeveloperModeReveal, OnlyThePresenceOfSuccessCounts) {
  struct Case {
    std::string name;
    Dictionary reply;
    bool ok;
  };
  const Case cases[] = {
      {"success true", {{"success", true}}, true},
      {"success false", {{"success", false}}, true},
      {"success of another type", {{"success", "no"}}, true},
      {"empty", {}, false},
      {"other keys only", {{"status", "Complete"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tethra::amfi::reveal_reply_result(c.reply);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(Error(result.error()).display(),
                "unexpected response from device: missing success key in reveal developer mode response");
    }
  }
}

TEST(DeveloperModeReveal, LockdownFailuresAreDeviceErrors) {
  // The phone takes the lockdown connection, but the daemon has no pairing record for it.
  tethra::test::FakeProvider no_record({tethra::test::script_of({})});
  const auto result = tethra::test::run(reveal_developer_mode_through(no_record));
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().device(), nullptr);
  EXPECT_EQ(Error(result.error()).display(), "unexpected response from device: no pairing record");

  tethra::test::FakeProvider refusing({});
  const auto refused = tethra::test::run(reveal_developer_mode_through(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "device refused connection");
}

}  // namespace
}  // namespace trovia
