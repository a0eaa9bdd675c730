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

}  // namespace
}  // namespace trovia
