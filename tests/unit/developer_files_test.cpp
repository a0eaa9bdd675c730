#include "core/developer_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stream_test_support.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;

const std::string base_url = "https://example.test/ddi";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// A web folder in memory: every file it holds answers 200, anything else 404. It records each
// URL asked for, so that a test sees which files went to the network.
struct FakeWeb {
  std::map<std::string, std::string> files;
  std::vector<std::string> requested;
  std::optional<tethra::TethraError> failure;

  Downloader downloader() {
    return [this](std::string url, DownloadProgress progress) -> asio::awaitable<tethra::Result<Download>> {
      requested.push_back(url);
      if (failure) co_return tethra::fail(*failure);
      auto file = files.find(url.substr(url.rfind('/') + 1));
      if (file == files.end()) co_return Download{404, bytes_of("not here")};
      progress(file->second.size(), file->second.size());
      co_return Download{200, bytes_of(file->second)};
    };
  }
};

class DeveloperFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::path(::testing::TempDir()) / ("trovia-ddi-" + std::to_string(random()));
    fs::create_directories(root_);
    cache_ = root_ / "trovia" / "DeveloperDiskImage";
    web_.files = {{"Image.dmg", "image"}, {"Image.dmg.trustcache", "trust"}, {"BuildManifest.plist", "manifest"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<DeveloperFiles> load() {
    asio::io_context io;
    return tethra::test::run_coroutine(io, load_developer_files(cache_, base_url, web_.downloader()));
  }

  std::vector<std::string> cache_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  fs::path root_;
  fs::path cache_;
  FakeWeb web_;
};

TEST_F(DeveloperFilesTest, DownloadsEachMissingFileOnceAndThenReadsTheCache) {
  auto first = load();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(web_.requested, (std::vector<std::string>{base_url + "/Image.dmg", base_url + "/Image.dmg.trustcache",
                                                      base_url + "/BuildManifest.plist"}));
  EXPECT_EQ(first->image, bytes_of("image"));
  EXPECT_EQ(first->trust_cache, bytes_of("trust"));
  EXPECT_EQ(first->build_manifest, bytes_of("manifest"));
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}));

  web_.requested.clear();
  web_.files.clear();
  auto second = load();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(web_.requested.empty());
  EXPECT_EQ(second->image, bytes_of("image"));
  EXPECT_EQ(second->build_manifest, bytes_of("manifest"));
}

TEST_F(DeveloperFilesTest, AnEmptyCachedFileIsDownloadedAgainAndReplaced) {
  fs::create_directories(cache_);
  write_file(cache_ / "Image.dmg", "");
  write_file(cache_ / "Image.dmg.trustcache", "cached trust");
  write_file(cache_ / "BuildManifest.plist", "cached manifest");
  auto files = load();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(web_.requested, std::vector<std::string>{base_url + "/Image.dmg"});
  EXPECT_EQ(files->image, bytes_of("image"));
  EXPECT_EQ(files->trust_cache, bytes_of("cached trust"));
  EXPECT_EQ(read_file(cache_ / "Image.dmg"), "image");
}

TEST_F(DeveloperFilesTest, AFailedDownloadNamesTheFileAndKeepsWhatCameBefore) {
  web_.files.erase("Image.dmg.trustcache");
  auto files = load();
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(
      files.error().display(),
      "Couldn't download Apple's developer files (Image.dmg.trustcache: HTTP 404). Check the internet connection.");
  EXPECT_EQ(web_.requested.size(), 2u);
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"Image.dmg"});
  EXPECT_EQ(read_file(cache_ / "Image.dmg"), "image");
}

TEST_F(DeveloperFilesTest, ANetworkFailureIsTheDeviceLibrarysError) {
  web_.failure = tethra::TethraError::http("connection refused");
  auto files = load();
  ASSERT_FALSE(files.has_value());
  ASSERT_NE(files.error().device(), nullptr);
  EXPECT_EQ(*files.error().device(), tethra::TethraError::Kind::Http);
  EXPECT_TRUE(fs::is_empty(cache_));
}

TEST_F(DeveloperFilesTest, PartialFilesOfKilledRunsAreRemoved) {
  fs::create_directories(cache_);
  // Above the largest process number Linux hands out: no such process runs.
  write_file(cache_ / "Image.dmg.partial-99999999", "trunc");
  write_file(cache_ / "BuildManifest.plist.partial-88888888", "trunc");
  write_file(cache_ / "Image.dmg.trustcache.partial-", "trunc");
  write_file(cache_ / "notes.txt", "the user's own");
  auto files = load();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(cache_listing(),
            (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache", "notes.txt"}));
}

TEST_F(DeveloperFilesTest, APartialFileOfARunStillGoingIsLeftToIt) {
  fs::create_directories(cache_);
  // Another run, alive (the one that started this test), between its write and its rename.
  const std::string theirs = "Image.dmg.partial-" + std::to_string(::getppid());
  write_file(cache_ / theirs, "their half");
  auto files = load();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(read_file(cache_ / theirs), "their half");
}

TEST_F(DeveloperFilesTest, FileSystemFailuresCarryTheSystemsDescription) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& cache)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"a file where the cache folder goes",
       [](const fs::path& root, const fs::path&) { write_file(root / "trovia", "in the way"); }, "Not a directory"},
      {"a folder where the image goes",
       [](const fs::path&, const fs::path& cache) { fs::create_directories(cache / "Image.dmg" / "inside"); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.arrange(root_, cache_);
    auto files = load();
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().display(), c.expected);
  }
  // The failed write leaves no partial file behind.
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"Image.dmg"});
}

}  // namespace
}  // namespace trovia
