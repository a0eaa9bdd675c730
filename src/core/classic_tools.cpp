/*
 * Finds, downloads and mounts the classic developer disk image. load_classic_developer_tools first
 * asks the phone whether one is mounted; if not, load_classic_files picks the folder, and the
 * result is uploaded and then mounted. The search goes down from the phone's own minor version and
 * ends at the first folder that yields both files, or at the first failure other than a 404. A
 * marker file in the cache folder carries a 404 over to later runs.
 */
#include "core/classic_tools.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/app_dir.hpp"
#include "core/blocking.hpp"
#include "core/developer_tools.hpp"
#include "core/progress_line.hpp"
#include "tethra/base/log.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;

constexpr unsigned http_not_found = 404;
// Beside the two files, holding the download location that answered 404 for the folder: another
// location may well have the folder.
constexpr std::string_view refused_marker = "refused-by-download-location";

// A folder with only the signature, or with an empty image, does not count as whole.
bool holds_whole(const fs::path& folder) {
  for (auto name : classic_file_names) {
    if (!is_cached(folder / name)) return false;
  }
  return true;
}

}  // namespace

// For iOS 16.4, `absent` 0 gives "16.4", 4 gives "16.0" and 5 gives nothing. The check comes first
// because the subtraction must not go below zero.
std::optional<std::string> classic_folder(IosVersion version, unsigned absent) {
  if (absent > version.minor) return std::nullopt;
  return fmt::format("{}.{}", version.major, version.minor - absent);
}

bool passed_over(const fs::path& folder, std::string_view base_url) {
  std::ifstream marker(folder / refused_marker, std::ios::binary);
  if (!marker) return false;
  const std::string kept((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  // The marker counts only for exactly the same location text, and two files put into the folder
  // since then override it.
  return kept == base_url && !holds_whole(folder);
}

void remember_refused(const fs::path& folder, std::string_view base_url) {
  // Needs the folder to exist, which load_cached_files has seen to by then. No newline follows the
  // location, since passed_over compares the whole content.
  std::ofstream marker(folder / refused_marker, std::ios::binary | std::ios::trunc);
  marker << base_url;
}

asio::awaitable<Result<ClassicFiles>> load_classic_files(IosVersion version, std::string product_version,
                                                         fs::path cache_root, std::string base_url,
                                                         Downloader download, Reporter reporter) {
  const auto& log = tethra::log::module<"trovia::core">();
  for (unsigned absent = 0;; ++absent) {
    const auto folder = classic_folder(version, absent);
    if (!folder) break;
    const fs::path cached = cache_root / *folder;
    const auto known = co_await run_blocking([&]() -> Result<bool> { return passed_over(cached, base_url); });
    // A check that failed counts as "not passed over", which costs one request at most.
    if (known.value_or(false)) {
      log->debug("The download location had no developer disk image folder for iOS {} before", *folder);
      continue;
    }
    // Fresh for each folder: it stays 0 when the failure had no HTTP status, such as a disk error,
    // and the search then ends below instead of trying a lower version.
    unsigned refused = 0;
    // A named value: GCC 12 destroys a braced temporary handed to a coroutine twice.
    CachedFiles wanted{cached, fmt::format("{}/{}", base_url, *folder), classic_file_names, reporter};
    auto files = co_await load_cached_files(std::move(wanted), download, &refused);
    if (files) {
      if (absent > 0) log->debug("Using the developer disk image of iOS {} for iOS {}", *folder, product_version);
      // The indexes follow the order of classic_file_names: signature, then image.
      co_return ClassicFiles{std::move((*files)[0]), std::move((*files)[1]), *folder};
    }
    if (refused != http_not_found) co_return std::unexpected(std::move(files.error()));
    log->debug("No developer disk image folder for iOS {}", *folder);
    co_await run_blocking([&]() -> Result<void> {
      remember_refused(cached, base_url);
      return {};
    });
  }
  co_return std::unexpected(
      Error::message(fmt::format("There is no developer disk image for iOS {} to download.", product_version)));
}

asio::awaitable<Result<void>> load_classic_developer_tools(tethra::ImageMounter mounter, Settings settings,
                                                           Reporter reporter) {
  auto mounted = co_await mounter.lookup_image(std::string(tethra::image_mounter::classic_image_type));
  if (!mounted) co_return std::unexpected(Error(std::move(mounted.error())));
  if (*mounted) co_return Result<void>{};

  const std::string product_version = mounter.product_version().value_or("");
  const auto version = parse_ios_version(product_version);
  if (!version) co_return std::unexpected(Error::message("The iPhone didn't report its iOS version."));
  auto cache_root = co_await run_blocking([]() -> Result<fs::path> { return app_dir() / developer_files_folder; });
  if (!cache_root) co_return std::unexpected(std::move(cache_root.error()));
  auto files = co_await load_classic_files(*version, product_version, std::move(*cache_root),
                                           std::move(settings.classic_files_url),
                                           http_downloader(std::move(settings.web)), reporter);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // Converted before the upload, so that a bad signature fails before the large image is sent.
  auto signature = tethra::image_mounter::classic_signature(files->signature);
  if (!signature) co_return std::unexpected(Error(std::move(signature.error())));

  ProgressLine line("Uploading the image", reporter);
  auto uploaded = co_await mounter.upload_image_with_progress(std::string(tethra::image_mounter::classic_image_type),
                                                             files->image, *signature, upload_progress(line));
  if (!uploaded) co_return std::unexpected(Error(std::move(uploaded.error())));
  // The upload got a copy of the signature because the mount needs the same one; this is its last
  // use.
  auto mount = co_await mounter.mount_classic(std::move(*signature));
  line.finish();
  if (!mount) co_return std::unexpected(Error(std::move(mount.error())));
  announce_loaded(reporter);
  co_return Result<void>{};
}

}  // namespace trovia
