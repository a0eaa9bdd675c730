#pragma once
// The three files of Apple's personalized developer disk image, kept in the tool's own folder and
// fetched from the web only when the cached copy is missing, unreadable or empty.
#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tethra/base/result.hpp"
#include "tethra/http/client.hpp"

namespace trovia {

using Bytes = std::vector<std::uint8_t>;

struct DeveloperFiles {
  Bytes image;
  Bytes trust_cache;
  Bytes build_manifest;
};

// In the order they are settled, which is also the order of DeveloperFiles.
inline constexpr std::array<std::string_view, 3> developer_file_names{"Image.dmg", "Image.dmg.trustcache",
                                                                      "BuildManifest.plist"};

inline constexpr std::string_view default_developer_files_url =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/Xcode_iOS_DDI_Personalized";

// TROVIA_DDI_URL when set and not empty, else the default above.
std::string developer_files_url();

// Sends one GET as the cache builds it (a Range and If-Range to resume, a sink that writes the body
// to disk as it comes) and gives the final response, after any redirects.
using Downloader =
    std::function<asio::awaitable<tethra::Result<tethra::http::HttpResponse>>(tethra::http::HttpRequest request)>;

// The files from app_dir() / "DeveloperDiskImage", downloading the missing ones from
// developer_files_url() over HTTP(S).
asio::awaitable<Result<DeveloperFiles>> load_developer_files();

// A Downloader that GETs the URL with the device library's HTTP client.
Downloader http_downloader();

// The files from `cache_folder`, downloading the missing ones from `base_url` + "/" + file name.
asio::awaitable<Result<DeveloperFiles>> load_developer_files(std::filesystem::path cache_folder, std::string base_url,
                                                             Downloader download);

// Named files kept in a cache folder, and where the missing ones are downloaded from.
struct CachedFiles {
  std::filesystem::path folder;
  std::string base_url;
  std::span<const std::string_view> names;
};

// The files' contents in the order of `names`: each from the folder, or downloaded from
// `base_url` + "/" + name and stored there. A download that is cut stays in the folder as a
// partial file, and the next run asks for the rest of it. While one run downloads into a folder,
// the others wait for it. A file that the server refuses fails the whole load; `refused_status`
// then receives the server's status.
asio::awaitable<Result<std::vector<Bytes>>> load_cached_files(CachedFiles files, Downloader download,
                                                              unsigned* refused_status = nullptr);

}  // namespace trovia
