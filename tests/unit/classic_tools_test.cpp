#include "core/classic_tools.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace trovia {
namespace {

// The folders of the classic image in the order a location command tries them: the doctor asks
// for the first, knowing of no 404, and names what the command would take.
TEST(ClassicFolder, ThePhonesOwnVersionFirstThenLowerMinorsOnlyAfterA404Each) {
  struct Case {
    const char* name;
    IosVersion version;
    unsigned absent;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"no 404 yet: the phone's own major.minor", {16, 7}, 0, "16.7"},
      {"one 404: the next lower minor", {16, 9}, 1, "16.8"},
      {"two 404s: two minors down", {16, 9}, 2, "16.7"},
      {"down to the major's first release", {15, 8}, 8, "15.0"},
      {"past it: none, never the major below", {15, 8}, 9, std::nullopt},
      {"a first release has no lower minor", {12, 0}, 1, std::nullopt},
      {"a first release is its own folder", {12, 0}, 0, "12.0"},
      {"two-digit minors stay whole", {14, 10}, 0, "14.10"},
      {"any count beyond the minors", {16, 7}, std::numeric_limits<unsigned>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classic_folder(c.version, c.absent), c.folder);
  }
}

// A folder the download location refused is passed over only while it is not whole, and only for
// the location that refused it.
TEST(ClassicFolder, APassedOverFolderIsOneTheSameLocationRefusedAndTheCacheLacks) {
  namespace fs = std::filesystem;
  const std::string url = "http://127.0.0.1:1/classic";
  struct Case {
    const char* name;
    bool refused_here;
    std::string refused_by;
    bool whole;
    bool passed_over;
  };
  const Case cases[] = {
      {"never refused", false, "", false, false},
      {"refused by this location", true, url, false, true},
      {"refused by another location", true, "http://127.0.0.1:2/classic", false, false},
      {"refused, then copied in by hand", true, url, true, false},
  };
  const fs::path root = fs::path(::testing::TempDir()) / "classic-passed-over";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    const fs::path folder = root / "16.7";
    fs::create_directories(folder);
    if (c.refused_here) remember_refused(folder, c.refused_by);
    if (c.whole) {
      for (auto name : classic_file_names) std::ofstream(folder / name) << "bytes";
    }
    EXPECT_EQ(passed_over(folder, url), c.passed_over);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace trovia
