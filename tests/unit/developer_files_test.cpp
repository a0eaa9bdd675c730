/*
 * Exercises the cache of the three developer files against a web server held in memory. A load
 * takes each file from the cache folder if it is there and not empty, and otherwise downloads it,
 * resuming a partial file where it can. A refresh asks the server about cached files with the
 * validators kept from their download. The fixture gives each test its own folder and a FakeWeb
 * that can be told to fail, stall, cut a body or answer a range badly. The tests then compare the
 * requests it recorded with what the folder holds.
 */
#include "core/developer_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "stream_test_support.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;

// The .test domain is reserved for testing. FakeWeb looks only at the part after the last slash,
// so the rest of the address matters just where a test compares whole URLs.
const std::string base_url = "https://example.test/ddi";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next line runs. Existing content is replaced, but missing folders are not created.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// A web folder in memory: every file it holds answers 200 with its ETag, 304 to an If-None-Match
// that names it, or 206 for a Range whose If-Range still matches it; anything else 404. It records each request, so that a test sees
// which files went to the network and how they were asked for.
struct FakeWeb {
  // Keyed by the last part of the URL.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> etags;  // "\"1\"" for a file not named here; "" sends none
  std::vector<std::string> requested;
  std::vector<std::string> ranges;  // the Range of each request, "" for none
  std::vector<std::string> conditions;  // the If-None-Match of each request, "" for none
  // When set, each request fails with it before any head is produced.
  std::optional<tethra::TethraError> failure;
  std::optional<std::size_t> cut_after;  // body bytes sent before the connection drops
  // Answers a Range with status 200 and the whole body.
  bool ignores_ranges = false;
  std::optional<std::uint64_t> range_starts_at;  // a 206 that starts here, whatever was asked
  std::chrono::milliseconds think{0};       // before the head
  std::chrono::milliseconds body_think{0};  // between the head and the body

  // The function refers to this object, so the object must outlive every request made through it.
  // The coroutine reads `this` from the closure, so the returned function must also stay alive
  // until its coroutine has finished.
  Downloader downloader() {
    return [this](tethra::http::HttpRequest request) -> asio::awaitable<tethra::Result<tethra::http::HttpResponse>> {
      namespace http = tethra::http;
      // The reference stays valid across suspensions because a coroutine keeps its by-value
      // parameters in its own frame. An absent header gives an empty string.
      const auto header = [&request](std::string_view name) {
        return std::string(http::find_header(request.headers, name).value_or(""));
      };
      // Recorded before any delay or failure, so requests that time out or fail are counted as
      // well.
      requested.push_back(request.url);
      ranges.push_back(header("range"));
      conditions.push_back(header("if-none-match"));
      if (think.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, think);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (failure) co_return tethra::fail(*failure);
      const std::string name = request.url.substr(request.url.rfind('/') + 1);
      http::HttpHead head{404, {}};
      std::string body = "not here";
      if (auto file = files.find(name); file != files.end()) {
        const std::string etag = etags.contains(name) ? etags[name] : "\"1\"";
        head = {200, {}};
        if (!etag.empty()) head.headers.emplace_back("ETag", etag);
        body = file->second;
        const std::string range = header("range");
        // The condition is tested before the range. The 304 set here makes the status check below
        // fail, so an unchanged file is never sent in part.
        if (!etag.empty() && header("if-none-match") == etag) {
          head.status = 304;
          body.clear();
        }
        // If-Range has to name the current tag. After the file has changed it does not, and the
        // whole new body goes out with 200, so old and new bytes are never joined. The last test
        // is needed because an absent If-Range would equal an empty tag.
        if (head.status == 200 && !ignores_ranges && range.starts_with("bytes=") && header("if-range") == etag && !etag.empty()) {
          // For "bytes=5-" the text after the sixth character is "5-", and std::stoull stops at
          // the dash and gives 5. With a body of 22 bytes the header then reads "bytes 5-21/22"
          // and 17 bytes remain to be sent.
          const std::uint64_t from = range_starts_at.value_or(std::stoull(range.substr(6)));
          head.status = 206;
          head.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
          body = body.substr(from);
        }
      }
      http::HttpBodySink sink;
      // The caller sees the head before any of the body and picks the sink by it. It may also
      // refuse, which ends the request there. Without a sink the body is gathered in the response.
      if (request.sink) {
        auto chosen = request.sink(head);
        if (!chosen) co_return tethra::fail(chosen.error());
        sink = std::move(*chosen);
      }
      if (body_think.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, body_think);
        co_await timer.async_wait(asio::use_awaitable);
      }
      http::HttpResponse response{.status = head.status, .headers = head.headers, .body = {}, .cause = {}};
      // With cut_after at 5, five bytes are sent, as pieces of two and three.
      const std::size_t sent = std::min(body.size(), cut_after.value_or(body.size()));
      // In two pieces, as a network hands a body over.
      for (const std::string& piece : {body.substr(0, sent / 2), body.substr(sent / 2, sent - sent / 2)}) {
        const Bytes bytes = bytes_of(piece);
        if (!sink) {
          response.body.insert(response.body.end(), bytes.begin(), bytes.end());
        } else if (auto taken = sink(bytes); !taken) {
          co_return tethra::fail(taken.error());
        }
      }
      if (request.progress) request.progress(sent, body.size());
      // The drop is reported only after the bytes before it have reached the sink, which is what
      // leaves a partial file for a later run to resume.
      if (sent < body.size()) co_return tethra::fail(tethra::TethraError::http("connection closed"));
      co_return response;
    };
  }
};

class DeveloperFilesTest : public ::testing::Test {
 protected:
  // The random folder name keeps test processes that run side by side apart. The cache folder
  // below it is left uncreated, so a load has to make it and its parent.
  void SetUp() override {
    std::random_device random;
    root_ = fs::path(::testing::TempDir()) / ("trovia-ddi-" + std::to_string(random()));
    fs::create_directories(root_);
    cache_ = root_ / "trovia" / "DeveloperDiskImage";
    web_.files = {{"Image.dmg", "image"}, {"Image.dmg.trustcache", "trust"}, {"BuildManifest.plist", "manifest"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs one load to its end on an io_context of its own, so two calls in a row act as two
  // separate runs that share the cache folder.
  Result<DeveloperFiles> load() {
    asio::io_context io;
    return tethra::test::run_coroutine(io, load_developer_files(cache_, base_url, web_.downloader()));
  }

  // Lists everything in the folder, so leftover partial files show up too. The names are sorted
  // because directory iteration has no fixed order. The folder must exist, or the iterator throws.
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
  // With no files left on the server a request would be answered 404, so the second load can
  // succeed only from the cache.
  web_.files.clear();
  auto second = load();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(web_.requested.empty());
  EXPECT_EQ(second->image, bytes_of("image"));
  EXPECT_EQ(second->build_manifest, bytes_of("manifest"));
}

// An empty file counts as missing. The two others are not empty and are used as they stand,
// without a request to the server.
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
  // The files are fetched in the order image, trust cache, manifest, and the first failure ends
  // the load. The manifest is therefore never asked for, and the finished image stays for the next
  // run.
  EXPECT_EQ(web_.requested.size(), 2u);
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"Image.dmg"});
  EXPECT_EQ(read_file(cache_ / "Image.dmg"), "image");
}

const std::string whole_image = "image bytes 0123456789";

TEST_F(DeveloperFilesTest, ACutDownloadIsKeptAndResumedWhereItStopped) {
  web_.files["Image.dmg"] = whole_image;
  web_.cut_after = 5;
  ASSERT_FALSE(load().has_value());
  // The validator is stored beside the partial file because a later run needs it for If-Range.
  // Both files disappear once the download is complete.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"Image.dmg.partial", "Image.dmg.partial.validator"}));
  EXPECT_EQ(read_file(cache_ / "Image.dmg.partial"), "image");

  web_.cut_after.reset();
  web_.ranges.clear();
  auto files = load();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(files->image, bytes_of(whole_image));
  // Only the image has bytes on disk to continue from: it asks from offset 5, and the two small
  // files are requested whole.
  EXPECT_EQ(web_.ranges, (std::vector<std::string>{"bytes=5-", "", ""}));
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}));
  EXPECT_EQ(read_file(cache_ / "Image.dmg"), whole_image);
}

// Whatever the server does with the Range, the cache ends with exactly the file it serves now.
TEST_F(DeveloperFilesTest, AResumeThatCannotContinueStartsOver) {
  struct Case {
    std::string name;
    std::function<void(FakeWeb&)> change;
    std::vector<std::string> image_ranges;  // of the second run's requests for the image
  };
  // A 200 carries the whole file, so it replaces the partial one within the same request. A 206
  // that starts at 2 cannot be joined to five stored bytes, so a second request without a range
  // follows. With no stored validator the first request already asks for everything.
  const Case cases[] = {
      {"a server that ignores ranges", [](FakeWeb& web) { web.ignores_ranges = true; }, {"bytes=5-"}},
      {"a file that changed",
       [](FakeWeb& web) {
         web.files["Image.dmg"] = "a newer image, longer than the first";
         web.etags["Image.dmg"] = "\"2\"";
       },
       {"bytes=5-"}},
      {"a range that starts elsewhere", [](FakeWeb& web) { web.range_starts_at = 2; }, {"bytes=5-", ""}},
      {"no validator to ask with", [](FakeWeb&) {}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    // Clears the previous row's settings and records.
    web_ = FakeWeb{};
    web_.files = {{"Image.dmg", whole_image}, {"Image.dmg.trustcache", "trust"}, {"BuildManifest.plist", "manifest"}};
    // This must happen before the first load, since what counts is whether a tag was stored with
    // the partial file. The change function runs after the cut and would come too late.
    if (c.name == "no validator to ask with") web_.etags["Image.dmg"] = "";
    web_.cut_after = 5;
    ASSERT_FALSE(load().has_value());

    web_.cut_after.reset();
    web_.ranges.clear();
    c.change(web_);
    auto files = load();
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(files->image, bytes_of(web_.files["Image.dmg"]));
    // The last two requests are for the trust cache and the manifest, so cutting them off leaves
    // those for the image. In the row whose range starts elsewhere, four entries shrink to
    // "bytes=5-" and an empty one.
    web_.ranges.resize(web_.ranges.size() - 2);  // the two small files
    EXPECT_EQ(web_.ranges, c.image_ranges);
    EXPECT_EQ(cache_listing(), (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}));
  }
}

TEST_F(DeveloperFilesTest, RunsThatNeedTheSameFilesDownloadThemOnce) {
  // The delay keeps the first run's request open while the other two start, so that the runs
  // overlap.
  web_.think = std::chrono::milliseconds(20);
  asio::io_context io;
  std::vector<Result<DeveloperFiles>> results;
  for (int run = 0; run < 3; ++run) {
    asio::co_spawn(io, load_developer_files(cache_, base_url, web_.downloader()),
                   [&results](std::exception_ptr, Result<DeveloperFiles> files) { results.push_back(std::move(files)); });
  }
  io.run();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& files : results) {
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(files->image, bytes_of("image"));
  }
  // One request for each of the three files, where three independent runs would make nine.
  EXPECT_EQ(web_.requested.size(), 3u);
}

// A strong tag starts with a quote and a weak one with W/; other text is treated as a date. The
// validator is passed on unchanged, quotes included.
TEST(ConditionalRequest, TheValidatorsKindChoosesTheHeader) {
  struct Case {
    const char* name;
    std::string validator;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"a strong entity tag", "\"5f3a-1000\"", "If-None-Match"},
      {"a weak entity tag", "W/\"5f3a\"", "If-None-Match"},
      {"a date", "Tue, 15 Nov 1994 08:12:31 GMT", "If-Modified-Since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conditional_header(c.validator), std::pair(c.header, c.validator));
  }
}

// Three outcomes are kept apart, so that a failing server is not mistaken for one that says
// nothing has changed. A 206 counts as a change because a refresh may be finishing a newer file
// that an earlier one began.
TEST(ConditionalRequest, TheStatusDecidesWhatBecomesOfTheCachedFile) {
  struct Case {
    const char* name;
    unsigned status;
    ConditionalAnswer answer;
  };
  const std::vector<Case> cases = {
      {"a newer file", 200, ConditionalAnswer::Changed},
      {"the rest of a newer file begun earlier", 206, ConditionalAnswer::Changed},
      {"the same file", 304, ConditionalAnswer::Unchanged},
      {"a redirect that was not followed", 302, ConditionalAnswer::Failed},
      {"a precondition the server does not take", 412, ConditionalAnswer::Failed},
      {"a file that is gone", 404, ConditionalAnswer::Failed},
      {"a failing server", 500, ConditionalAnswer::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conditional_answer(c.status), c.answer);
  }
}

// Continue appends to the partial file, and it requires both that a range was asked for and that
// the answer starts exactly where the file ends. StartOver gives up the partial file. NotTheFile
// means the answer holds no file content, as with 404.
TEST(DownloadAnswer, TheHeadDecidesWhatBecomesOfThePartialFile) {
  using Step = DownloadAnswer::Step;
  struct Case {
    const char* name;
    unsigned status;
    bool resumed;
    std::optional<std::string_view> content_range;
    // The total size is expected only with Continue. "bytes 100-999/1000" gives 1000, and a star
    // in place of the total leaves it unknown.
    DownloadAnswer answer;
  };
  // The partial file holds 100 bytes in every case.
  const std::vector<Case> cases = {
      {"the rest, size known", 206, true, "bytes 100-999/1000", {Step::Continue, 1000}},
      {"the rest, size unknown", 206, true, "bytes 100-999/*", {Step::Continue, std::nullopt}},
      {"a part that begins elsewhere", 206, true, "bytes 0-999/1000", {Step::StartOver, std::nullopt}},
      {"a part without its range", 206, true, std::nullopt, {Step::StartOver, std::nullopt}},
      {"a part of a range it cannot read", 206, true, "pages 1-2", {Step::StartOver, std::nullopt}},
      {"a part nobody asked for", 206, false, "bytes 100-999/1000", {Step::StartOver, std::nullopt}},
      {"the whole file, resumed or not", 200, true, std::nullopt, {Step::Replace, std::nullopt}},
      {"the whole file on a first request", 200, false, "bytes 100-999/1000", {Step::Replace, std::nullopt}},
      {"no such range", 416, true, "bytes */50", {Step::StartOver, std::nullopt}},
      {"416 to a request that asked no range", 416, false, std::nullopt, {Step::NotTheFile, std::nullopt}},
      {"a file that is gone", 404, true, std::nullopt, {Step::NotTheFile, std::nullopt}},
      {"not modified", 304, true, std::nullopt, {Step::NotTheFile, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the size of the partial file, so only a range that begins at byte 100
    // can continue it.
    const auto answer = download_answer(c.status, c.resumed, 100, c.content_range);
    EXPECT_EQ(answer.step, c.answer.step);
    EXPECT_EQ(answer.complete, c.answer.complete);
  }
}

// After a first download, the cache is asked about with the validators that came with the files.
TEST_F(DeveloperFilesTest, ARefreshAsksOnceForEachFileWithItsValidator) {
  struct Case {
    std::string name;
    std::function<void(FakeWeb&, const fs::path&)> change;
    bool changed;
    // Fewer than three entries mean that the refresh stopped early.
    std::vector<std::string> conditions;  // the If-None-Match of each request
    std::vector<std::string> cached;      // image, trust cache and manifest afterwards
  };
  // These are the tags from the first download. They are sent even where the server has moved on
  // to a newer one, and that mismatch is what brings the new file.
  const std::vector<std::string> ours = {"\"1\"", "\"1\"", "\"1\""};
  const Case cases[] = {
      {"the same files", [](FakeWeb&, const fs::path&) {}, false, ours, {"image", "trust", "manifest"}},
      {"newer files",
       [](FakeWeb& web, const fs::path&) {
         web.files = {{"Image.dmg", "image 2"}, {"Image.dmg.trustcache", "trust 2"}, {"BuildManifest.plist", "manifest 2"}};
         web.etags = {{"Image.dmg", "\"2\""}, {"Image.dmg.trustcache", "\"2\""}, {"BuildManifest.plist", "\"2\""}};
       },
       true, ours, {"image 2", "trust 2", "manifest 2"}},
      {"only a newer manifest",
       [](FakeWeb& web, const fs::path&) {
         web.files["BuildManifest.plist"] = "manifest 2";
         web.etags["BuildManifest.plist"] = "\"2\"";
       },
       true, ours, {"image", "trust", "manifest 2"}},
      // Copied in by hand, or kept by an earlier version: nothing to ask with, so it comes whole.
      {"files without validators",
       [](FakeWeb&, const fs::path& cache) {
         // After this overwriting, the refresh must send no condition. The server's files then
         // replace the copies, and that counts as a change.
         for (const char* name : {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"})
           write_file(cache / name, std::string("copied ") + name);
       },
       true, {"", "", ""}, {"image", "trust", "manifest"}},
      // A location that fails for one file would for the next: the asking ends there.
      {"a location that fails",
       [](FakeWeb& web, const fs::path&) { web.failure = tethra::TethraError::http("connection refused"); },
       false, {"\"1\""}, {"image", "trust", "manifest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    web_ = FakeWeb{};
    web_.files = {{"Image.dmg", "image"}, {"Image.dmg.trustcache", "trust"}, {"BuildManifest.plist", "manifest"}};
    auto first = load();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(first->manifest_downloaded);
    // The validator outlives the download, although the folder listing checked below shows no
    // separate file for it.
    EXPECT_EQ(kept_validator(cache_ / "Image.dmg"), "\"1\"");
    c.change(web_, cache_);
    // Drops the entries of the first load, so that only the refresh is counted.
    web_.conditions.clear();

    asio::io_context io;
    // Becomes true if at least one file was replaced, as the row with only a newer manifest shows.
    bool changed = false;
    asio::co_spawn(io, refresh_cached_files(CachedFiles{cache_, base_url, developer_file_names}, web_.downloader()),
                   [&changed](std::exception_ptr, bool result) { changed = result; });
    io.run();
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(web_.conditions, c.conditions);
    EXPECT_EQ((std::vector<std::string>{read_file(cache_ / "Image.dmg"), read_file(cache_ / "Image.dmg.trustcache"),
                                        read_file(cache_ / "BuildManifest.plist")}),
              c.cached);
    EXPECT_EQ(cache_listing(), (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}));
    // What the cache holds now is what a later run reads, and asks about next time.
    auto later = load();
    ASSERT_TRUE(later.has_value()) << later.error().display();
    // The refresh has already stored the files, so this load reads the manifest from the cache and
    // must not report it as downloaded.
    EXPECT_FALSE(later->manifest_downloaded);
    EXPECT_EQ(later->build_manifest, bytes_of(c.cached[2]));
  }
}

// Only the wait for the answer to begin is bounded: a newer image takes what it takes to arrive.
TEST_F(DeveloperFilesTest, ALocationMustStartItsAnswerWithinTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds think;
    std::chrono::milliseconds body_think;
    bool answered;
  };
  // The limit is 100 ms. The first location would send its head only after 2000 ms and has to be
  // given up. The second sends its head at once and its body after 300 ms, three times the limit,
  // and must still succeed.
  const std::vector<Case> cases = {
      {"a silent location", std::chrono::milliseconds(2000), std::chrono::milliseconds(0), false},
      {"a slow body after a prompt head", std::chrono::milliseconds(0), std::chrono::milliseconds(300), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_.think = c.think;
    web_.body_think = c.body_think;
    // No sink is set. Calling the sink is the only sign FakeWeb gives that a head has come before
    // it returns, so the wrapper has to notice it there and still deliver the body in the
    // response.
    tethra::http::HttpRequest request;
    request.url = base_url + "/Image.dmg";
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto response = tethra::test::run_coroutine(
        io, answering_within(web_.downloader(), std::chrono::milliseconds(100))(std::move(request)));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(response.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_EQ(response.error(), tethra::TethraError::Kind::Timeout);
      // The bound lies between the limit of 100 ms and the 2000 ms delay. It proves that the wait
      // is cut short and not merely judged afterwards, and leaves room for a slow machine.
      EXPECT_LT(took, std::chrono::milliseconds(1500));
    } else {
      EXPECT_EQ(response->body, bytes_of("image"));
    }
  }
}

TEST_F(DeveloperFilesTest, ANetworkFailureIsTheDeviceLibrarysError) {
  web_.failure = tethra::TethraError::http("connection refused");
  auto files = load();
  ASSERT_FALSE(files.has_value());
  // A failed connection stays available as the library's own error, so callers can look at its
  // kind.
  ASSERT_NE(files.error().device(), nullptr);
  EXPECT_EQ(*files.error().device(), tethra::TethraError::Kind::Http);
  // The folder has been created, but the failure came before any head, so there was nothing to
  // keep as a partial file.
  EXPECT_TRUE(fs::is_empty(cache_));
}

TEST_F(DeveloperFilesTest, PartialFilesOfKilledRunsAreRemoved) {
  fs::create_directories(cache_);
  // Above the largest process number Linux hands out: no such process runs.
  write_file(cache_ / "Image.dmg.partial-99999999", "trunc");
  write_file(cache_ / "BuildManifest.plist.partial-88888888", "trunc");
  // A name with no process number after the dash has no owner that could still be running, so it
  // is cleared as well.
  write_file(cache_ / "Image.dmg.trustcache.partial-", "trunc");
  // The cleanup goes by the partial-file names and must leave unrelated files in the folder alone.
  write_file(cache_ / "notes.txt", "the user's own");
  auto files = load();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(cache_listing(),
            (std::vector<std::string>{"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache", "notes.txt"}));
}

// The number in the name decides: a partial file whose process still runs may be about to be
// renamed, so removing it would break that run. This load has to complete without touching it.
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
  // The expected texts are the system's descriptions, shown without a sentence of the core around
  // them. The folder row has to stay last, because the listing after the loop looks at the state
  // it left, where Image.dmg is that folder.
  const Case cases[] = {
      {"a file where the cache folder goes",
       [](const fs::path& root, const fs::path&) { write_file(root / "trovia", "in the way"); }, "Not a directory"},
      {"a folder where the image goes",
       [](const fs::path&, const fs::path& cache) { fs::create_directories(cache / "Image.dmg" / "inside"); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole root is cleared and not just the cache, because the first row puts a file at its
    // parent, where the second row needs a folder.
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
