/*
 * Checks where the application keeps its configuration and how a download's progress reads as one
 * line of text. The folder rules are tested in layers: first the choice of base folder from values
 * passed in, then the move from the former folder name inside a temporary folder, and last
 * app_dir() itself under a changed process environment. Only that last layer touches real
 * environment variables, and it puts them back through a scoped object.
 */
#include "core/app_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/progress_line.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;
using app_dir_detail::app_dir_under;
using app_dir_detail::config_base;

// Without a home folder the fallback passed as third argument wins, even when XDG is set.
// Elsewhere than on Apple systems XDG counts only as an absolute path; empty or relative values
// give .config under home.
TEST(AppDir, ConfigurationFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {"no home folder", std::nullopt, "/xdg", "/tmp-folder"},
#ifdef __APPLE__
      {"home", "/Users/ann", std::nullopt, "/Users/ann/Library/Application Support"},
      {"XDG does not apply", "/Users/ann", "/xdg", "/Users/ann/Library/Application Support"},
#else
      {"home", "/home/ann", std::nullopt, "/home/ann/.config"},
      {"absolute XDG_CONFIG_HOME", "/home/ann", "/xdg", "/xdg"},
      {"empty XDG_CONFIG_HOME", "/home/ann", "", "/home/ann/.config"},
      {"relative XDG_CONFIG_HOME", "/home/ann", "conf", "/home/ann/.config"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_base(c.home, c.xdg, "/tmp-folder"), c.expected);
  }
}

TEST(AppDir, TheFormerFolderMovesOnlyWhenTheNewOneIsMissing) {
  struct Case {
    std::string name;
    bool former;
    bool current;
    bool former_after;
    // Each folder is created with a subfolder named after its origin, so this tells which of the
    // two ends up under the new name. Empty means that no folder may be there.
    std::string current_marker_after;
  };
  const Case cases[] = {
      {"neither", false, false, false, ""},
      {"only the former", true, false, false, "former"},
      {"only the current", false, true, false, "current"},
      {"both", true, true, true, "current"},
  };
  std::random_device random;
  // The random suffix keeps test runs that share the temporary folder apart.
  const auto base = fs::path(::testing::TempDir()) / ("trovia-appdir-" + std::to_string(random()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind; otherwise its folders would count as already
    // present.
    fs::remove_all(base);
    fs::create_directories(base);
    if (c.former) fs::create_directories(base / "quillon" / "former");
    if (c.current) fs::create_directories(base / "trovia" / "current");
    EXPECT_EQ(app_dir_under(base), base / "trovia");
    EXPECT_EQ(fs::exists(base / "quillon"), c.former_after);
    if (c.current_marker_after.empty()) {
      // The path is returned even though nothing was created at it.
      EXPECT_FALSE(fs::exists(base / "trovia"));
    } else {
      EXPECT_TRUE(fs::is_directory(base / "trovia" / c.current_marker_after));
    }
  }
  fs::remove_all(base);
}

// Sets an environment variable for one test and puts the former value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  // Empty when the variable was not set at all, which the destructor restores with unsetenv; a
  // variable set to an empty string is kept as such.
  std::optional<std::string> old_;
};

TEST(AppDir, AnEmptyHomeFallsBackToThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "this user has no password entry";
  ScopedEnv home("HOME", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
#ifdef __APPLE__
  const auto expected = fs::path(entry->pw_dir) / "Library" / "Application Support" / "trovia";
#else
  const auto expected = fs::path(entry->pw_dir) / ".config" / "trovia";
#endif
  EXPECT_EQ(app_dir(), expected);
}

// The percentage rounds down while the megabytes round to the nearest tenth, so 3,999,999 of
// 4,000,000 reads 4.0 of 4.0 MB yet 99%. It stops at 100 when more arrives than announced, and an
// empty body counts as complete. With 3.2 MB left at 2.1 MB/s the time is about 1.5 s, shown as 2
// s. At 2^62 bytes, done times 100 would no longer fit in 64 bits.
TEST(ProgressLine, Text) {
  struct Case {
    std::string name;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<double> rate;
    std::string expected;
  };
  const Case cases[] = {
      {"start", 0, 4'000'000, std::nullopt, "Downloading Image.dmg: 0.0 of 4.0 MB (0%)"},
      {"rounds down", 3'999'999, 4'000'000, std::nullopt, "Downloading Image.dmg: 4.0 of 4.0 MB (99%)"},
      {"with a rate and the time left", 1'000'000, 4'200'000, 2.1e6,
       "Downloading Image.dmg: 1.0 of 4.2 MB (23%), 2.1 MB/s, 2 s left"},
      {"minutes left", 0, 100'000'000, 1e6, "Downloading Image.dmg: 0.0 of 100.0 MB (0%), 1.0 MB/s, 1 min 40 s left"},
      {"done: no time left", 400, 400, 1e6, "Downloading Image.dmg: 0.0 of 0.0 MB (100%), 1.0 MB/s"},
      {"more than announced", 500, 400, std::nullopt, "Downloading Image.dmg: 0.0 of 0.0 MB (100%)"},
      {"empty body", 0, 0, std::nullopt, "Downloading Image.dmg: 0.0 of 0.0 MB (100%)"},
      {"a stalled rate says nothing", 10, 400, 0.0, "Downloading Image.dmg: 0.0 of 0.0 MB (2%)"},
      {"huge without overflow", 1ull << 62, 1ull << 63, std::nullopt,
       "Downloading Image.dmg: 4611686018427.4 of 9223372036854.8 MB (50%)"},
      {"no length announced", 12'345'678, std::nullopt, 3e6, "Downloading Image.dmg: 12.3 MB, 3.0 MB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_text("Downloading Image.dmg", c.done, c.total, c.rate), c.expected);
  }
}

}  // namespace
}  // namespace trovia
