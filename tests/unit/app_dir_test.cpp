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
    std::string current_marker_after;
  };
  const Case cases[] = {
      {"neither", false, false, false, ""},
      {"only the former", true, false, false, "former"},
      {"only the current", false, true, false, "current"},
      {"both", true, true, true, "current"},
  };
  std::random_device random;
  const auto base = fs::path(::testing::TempDir()) / ("trovia-appdir-" + std::to_string(random()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base);
    if (c.former) fs::create_directories(base / "quillon" / "former");
    if (c.current) fs::create_directories(base / "trovia" / "current");
    EXPECT_EQ(app_dir_under(base), base / "trovia");
    EXPECT_EQ(fs::exists(base / "quillon"), c.former_after);
    if (c.current_marker_after.empty()) {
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
  const char* name_;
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

TEST(ProgressLine, Text) {
  struct Case {
    std::string name;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string expected;
  };
  const Case cases[] = {
      {"start", 0, 400, "Image.dmg: 0 of 400 bytes (0%)"},
      {"rounds down", 399, 400, "Image.dmg: 399 of 400 bytes (99%)"},
      {"done", 400, 400, "Image.dmg: 400 of 400 bytes (100%)"},
      {"more than announced", 500, 400, "Image.dmg: 500 of 400 bytes (100%)"},
      {"empty body", 0, 0, "Image.dmg: 0 of 0 bytes (100%)"},
      {"huge without overflow", 1ull << 62, 1ull << 63,
       "Image.dmg: 4611686018427387904 of 9223372036854775808 bytes (50%)"},
      {"no length announced", 12345, std::nullopt, "Image.dmg: 12345 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_text("Image.dmg", c.done, c.total), c.expected);
  }
}

}  // namespace
}  // namespace trovia
