#pragma once
// The three files of Apple's personalized developer disk image, kept in the tool's own folder and
// fetched from the web only when the cached copy is missing, unreadable or empty.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/settings.hpp"
#include "tethra/base/result.hpp"
#include "tethra/http/client.hpp"

namespace trovia {

using Bytes = std::vector<std::uint8_t>;

struct DeveloperFiles {
  Bytes image;
  Bytes trust_cache;
  Bytes build_manifest;
  // The manifest came from the download location in this run: asking it again would bring the same.
  bool manifest_downloaded = false;
};

// In the order they are settled, which is also the order of DeveloperFiles.
inline constexpr std::array<std::string_view, 3> developer_file_names{"Image.dmg", "Image.dmg.trustcache",
                                                                      "BuildManifest.plist"};

// Sends one GET as the cache builds it (a Range and If-Range to resume, a sink that writes the body
// to disk as it comes) and gives the final response, after any redirects.
using Downloader =
    std::function<asio::awaitable<tethra::Result<tethra::http::HttpResponse>>(tethra::http::HttpRequest request)>;

// The files from app_dir() / "DeveloperDiskImage", downloading the missing ones from the
// settings' developer_files_url over HTTP(S).
asio::awaitable<Result<DeveloperFiles>> load_developer_files(Settings settings, Reporter reporter);

// A Downloader that GETs the URL with the device library's HTTP client, through the proxies and
// with the roots of `web`.
Downloader http_downloader(tethra::http::HttpSettings web);

// The files from `cache_folder`, downloading the missing ones from `base_url` + "/" + file name.
asio::awaitable<Result<DeveloperFiles>> load_developer_files(std::filesystem::path cache_folder, std::string base_url,
                                                             Downloader download, Reporter reporter = {});

// Named files kept in a cache folder, and where the missing ones are downloaded from.
struct CachedFiles {
  std::filesystem::path folder;
  std::string base_url;
  std::span<const std::string_view> names;
  // Where a download's progress is shown.
  Reporter reporter{};
};

// A file that a location command takes from the cache as it is: there, a regular file, not empty.
bool is_cached(const std::filesystem::path& path);

// The files' contents in the order of `names`: each from the folder, or downloaded from
// `base_url` + "/" + name and stored there. A download that is cut stays in the folder as a
// partial file, and the next run asks for the rest of it. While one run downloads into a folder,
// the others wait for it. A file that the server refuses fails the whole load; `refused_status`
// then receives the server's status.
// `downloaded`, when given, receives for each file whether it came from the network in this run.
asio::awaitable<Result<std::vector<Bytes>>> load_cached_files(CachedFiles files, Downloader download,
                                                              unsigned* refused_status = nullptr,
                                                              std::vector<bool>* downloaded = nullptr);

// Asking a server whether a cached file has changed (RFC 9110 13.1.2, 13.1.3): the validator that
// came with the file goes back in the header made for its kind, an entity tag (quoted, perhaps
// weak) in If-None-Match, a date in If-Modified-Since.
std::pair<std::string, std::string> conditional_header(std::string_view validator);

// What an answer to that question means for the cached file.
enum class ConditionalAnswer {
  Changed,    // 200, or 206 with the rest of a newer file begun earlier: replace it
  Unchanged,  // 304: keep it
  Failed,     // anything else: keep it, and ask no more
};
ConditionalAnswer conditional_answer(unsigned status);

// What the head of an answer to a download means for the partial file that holds `held` bytes;
// `resumed` says whether the request asked for the rest from there, `content_range` is the
// answer's Content-Range header when it has one.
struct DownloadAnswer {
  enum class Step {
    Continue,   // 206 with the rest of what is held: the body goes on after it
    Replace,    // 200: the body is the whole file, from its first byte
    StartOver,  // another part than asked, or no such range: empty the partial file and ask again
    NotTheFile, // any other status: the body is no part of the file, and the status decides
  };
  Step step = Step::NotTheFile;
  std::optional<std::uint64_t> complete;  // Continue: the whole file's size, when the server says it
  bool operator==(const DownloadAnswer&) const = default;
};
DownloadAnswer download_answer(unsigned status, bool resumed, std::uint64_t held,
                               std::optional<std::string_view> content_range);

// The validator kept with a cached file when it was downloaded, or empty.
std::string kept_validator(const std::filesystem::path& file);

// Asks `files.base_url` once, under the folder's lock, whether each cached file has changed since
// it was downloaded; a file without a kept validator counts as changed and is fetched whole. A
// changed file is replaced as a download replaces it. The first failure, a silence included, ends
// the asking and leaves the remaining files as they are. True when at least one file was replaced.
asio::awaitable<bool> refresh_cached_files(CachedFiles files, Downloader download);

// How long the download location has to start its answer to such a question before the asking
// ends: a newer image may take long to arrive, but a location that says nothing must leave the
// command the time to report why it failed.
inline constexpr std::chrono::seconds refresh_answer_limit{10};

// `download`, failing with Timeout when the answer's head does not arrive within `limit`.
Downloader answering_within(Downloader download, std::chrono::steady_clock::duration limit);

// The developer files of app_dir(), refreshed from the settings' developer_files_url as above.
asio::awaitable<bool> refresh_developer_files(Settings settings, Reporter reporter);

}  // namespace trovia
