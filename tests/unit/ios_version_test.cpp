/*
 * Checks how an iOS version string is read into major and minor numbers, and how that pair picks
 * the way to reach the phone. A version below 17 takes the classic path, 17.0 and 17.3.1 end in an
 * error, and 17.4 on takes the tunnel, as does text that doesn't parse.
 */
#include "core/ios_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trovia {
namespace {

TEST(IosVersion, ParsesMajorAndMinorAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::pair<unsigned, unsigned>> expected;
  };
  // A third part is dropped ("17.4.1" gives 17 and 4) and a missing minor counts as 0 ("18" gives
  // 18 and 0), but a dot with no digits on one side refuses the whole text.
  const Case cases[] = {
      {"17.4.1", {{17, 4}}}, {"16.7.10", {{16, 7}}}, {"18", {{18, 0}}},   {"26.0", {{26, 0}}},
      {"17.3", {{17, 3}}},   {"", std::nullopt},     {"x", std::nullopt}, {"17.", std::nullopt},
      {".4", std::nullopt},  {"17.4b", std::nullopt}, {"17-4", std::nullopt}, {"-17.4", std::nullopt},
      {"99999999999.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_ios_version(c.text);
    ASSERT_EQ(version.has_value(), c.expected.has_value());
    if (version) {
      EXPECT_EQ(version->major, c.expected->first);
      EXPECT_EQ(version->minor, c.expected->second);
    }
  }
}

TEST(IosVersion, TheTunnelServesSeventeenFourOnAndUnknownVersions) {
  // "17.10" belongs here because minors compare as numbers, 10 being above 4; as text it would
  // sort before "17.4".
  for (const char* version : {"17.4", "17.4.1", "17.10", "18.0", "26.1", "garbage", ""}) {
    SCOPED_TRACE(version);
    const auto path = location_path(std::string(version));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, LocationPath::Tunnel);
  }
  EXPECT_TRUE(location_path(std::nullopt).has_value());
}

TEST(IosVersion, VersionsWithoutAWayInGetOneSentence) {
  struct Case {
    const char* version;
    const char* sentence;
  };
  // The sentence repeats the version as given, third part included.
  const Case cases[] = {
      {"17.0", "This iPhone runs iOS 17.0, which offers no way in over USB; update it to iOS 17.4 or later."},
      {"17.3.1", "This iPhone runs iOS 17.3.1, which offers no way in over USB; update it to iOS 17.4 or later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto path = location_path(std::string(c.version));
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), c.sentence);
  }
}

TEST(IosVersion, PhonesBeforeSeventeenTakeTheClassicPath) {
  for (const char* version : {"16.7.10", "16.0", "15.8", "14.8.1", "12.5.7"}) {
    SCOPED_TRACE(version);
    const auto path = location_path(std::string(version));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, LocationPath::Classic);
  }
}

}  // namespace
}  // namespace trovia
