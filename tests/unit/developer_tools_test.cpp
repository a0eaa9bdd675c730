/*
 * Checks three decisions taken around mounting the developer image, each a plain function of a
 * reply or a result: whether a suitable image is already mounted, which chip ID the phone
 * reported, and whether a first mount attempt worked, may be followed by another way, or must end
 * with an error. No device or connection is needed.
 */
#include <gtest/gtest.h>

#include "core/developer_tools.hpp"

namespace trovia {
namespace {

using tethra::plist::Array;
using tethra::plist::Dictionary;

TEST(DeveloperTools, OnlyAPersonalizedImageCounts) {
  struct Case {
    std::string name;
    Array entries;
    bool ready;
  };
  const Dictionary personalized{{"DiskImageType", "Personalized"}, {"ImageSignature", tethra::plist::Data{1}}};
  // One matching entry anywhere in the list is enough, and entries of other kinds are passed over,
  // not treated as errors. The match is exact in case and spacing and looks only at the top level
  // of an entry.
  const Case cases[] = {
      {"no entries", {}, false},
      {"personalized", {personalized}, true},
      {"personalized after others", {Dictionary{{"DiskImageType", "Developer"}}, "text", personalized}, true},
      {"developer", {Dictionary{{"DiskImageType", "Developer"}}}, false},
      {"lower case", {Dictionary{{"DiskImageType", "personalized"}}}, false},
      {"padded", {Dictionary{{"DiskImageType", "Personalized "}}}, false},
      {"not a string", {Dictionary{{"DiskImageType", 1}}}, false},
      {"no type", {Dictionary{{"ImageType", "Personalized"}}}, false},
      {"the text alone, not a dictionary", {"Personalized"}, false},
      {"nested one level down", {Dictionary{{"Entry", personalized}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_developer_tools(c.entries), c.ready);
  }
}

TEST(DeveloperTools, TheChipIdIsAnUnsignedInteger) {
  struct Case {
    std::string name;
    tethra::plist::Value value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"small", 0x1234, 0x1234},
      {"zero", 0, 0},
      {"largest", tethra::plist::Integer::from_unsigned(UINT64_MAX), UINT64_MAX},
      {"negative", -1, std::nullopt},
      {"a string", "1234", std::nullopt},
      {"real number", 12.0, std::nullopt},
      {"data", tethra::plist::Data{1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chip_id = chip_id_from(c.value);
    if (c.expected) {
      ASSERT_TRUE(chip_id.has_value());
      EXPECT_EQ(*chip_id, *c.expected);
    } else {
      ASSERT_FALSE(chip_id.has_value());
      EXPECT_EQ(chip_id.error().display(), "The iPhone didn't report its chip ID.");
    }
  }
}

TEST(DeveloperTools, OnlyALockedPhoneEndsTheFirstMountAttempt) {
  using K = tethra::TethraError::Kind;
  struct Case {
    std::string name;
    tethra::Result<void> mounted;
    Result<bool> expected;
  };
  // True means mounted, false means that this attempt failed but another may follow, and an error
  // ends the matter. A locked phone is the one failure here that becomes an error; the other three
  // give false and their details are dropped.
  const Case cases[] = {
      {"mounted", {}, true},
      {"locked", tethra::fail(K::DeviceLocked), std::unexpected(Error(tethra::TethraError(K::DeviceLocked)))},
      {"signing server refused", tethra::fail(tethra::TethraError::unexpected_response("TSS refused")), false},
      {"upload failed", tethra::fail(tethra::TethraError::socket(std::make_error_code(std::errc::broken_pipe))),
       false},
      {"no manifest anywhere", tethra::fail(K::NotFound), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = lockdown_mount_outcome(c.mounted);
    ASSERT_EQ(outcome.has_value(), c.expected.has_value());
    if (outcome) {
      EXPECT_EQ(*outcome, *c.expected);
    } else {
      ASSERT_NE(outcome.error().device(), nullptr);
      EXPECT_EQ(*outcome.error().device(), K::DeviceLocked);
    }
  }
}

}  // namespace
}  // namespace trovia
