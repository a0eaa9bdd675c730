#include "core/developer_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <span>
#include <system_error>

#include "core/app_dir.hpp"
#include "core/blocking.hpp"
#include "core/progress_line.hpp"
#include "tethra/http/client.hpp"
#include "tethra/base/log.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;

// A download is written under this suffix and renamed into place, so that a run killed mid-write
// never leaves a truncated file that every later run would take for the real one.
constexpr std::string_view partial_marker = ".partial-";

fs::path partial_path(const fs::path& target) {
  return fs::path(target).concat(fmt::format("{}{}", partial_marker, ::getpid()));
}

// A partial download whose run is gone. A run still going keeps its own: it is between its write
// and its rename, and taking the file away would fail that run's rename.
bool is_abandoned_download(const fs::path& entry, std::span<const std::string_view> names) {
  const auto name = entry.filename().string();
  for (auto file : names) {
    const auto prefix = fmt::format("{}{}", file, partial_marker);
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  return false;
}

Result<void> prepare_cache_folder(const fs::path& folder, std::span<const std::string_view> names) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(ec));
  // Leftovers of killed runs. They are never read, so a failure to remove one only costs space.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_abandoned_download(it->path(), names)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  return {};
}

// Empty when the file is missing, unreadable or empty: all three mean "download it".
Bytes read_cached(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Bytes content;
  // The image is large: one allocation up front instead of a growing buffer.
  if (struct stat info{}; ::fstat(fd, &info) == 0 && info.st_size > 0)
    content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 1 << 16> chunk;
  for (;;) {
    const auto got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      content.clear();
      break;
    }
    if (got == 0) break;
    content.insert(content.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return content;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  // The rename must not reach the disk before the content does.
  if (::fsync(fd) != 0) return last_error();
  return {};
}

Result<void> store(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const auto partial = partial_path(target);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::io(last_error()));
  auto ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(Error::io(ec));
  }
  return {};
}

asio::awaitable<Result<Bytes>> fetch(const fs::path& target, std::string_view name, const std::string& base_url,
                                     const Downloader& download, unsigned* refused_status) {
  const auto& log = tethra::log::module<"trovia::core">();
  const auto url = fmt::format("{}/{}", base_url, name);
  log->debug("Downloading {}", url);
  ProgressLine progress{std::string(name)};
  auto response = co_await download(
      url, [&progress](std::uint64_t done, std::optional<std::uint64_t> total) { progress.update(done, total); });
  progress.finish();
  if (!response) co_return std::unexpected(Error(std::move(response.error())));
  if (response->status != 200) {
    if (refused_status) *refused_status = response->status;
    co_return std::unexpected(Error::message(
        fmt::format("Couldn't download Apple's developer files ({}: HTTP {}). Check the internet connection.", name,
                    response->status)));
  }
  auto stored = co_await run_blocking([&target, &body = response->body] { return store(target, body); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(response->body);
}

}  // namespace

std::string developer_files_url() {
  const char* value = std::getenv("TROVIA_DDI_URL");
  if (value && *value) return value;
  return std::string(default_developer_files_url);
}

Downloader http_downloader() {
  return [](std::string url, DownloadProgress progress) -> asio::awaitable<tethra::Result<Download>> {
    tethra::http::HttpRequest request;
    request.url = std::move(url);
    request.progress = std::move(progress);
    auto response = co_await request.send();
    if (!response) co_return tethra::fail(std::move(response.error()));
    co_return Download{response->status, std::move(response->body)};
  };
}

asio::awaitable<Result<DeveloperFiles>> load_developer_files() {
  // Finding the folder may rename the former one: file work, kept off the runtime's workers too.
  auto folder = co_await run_blocking([]() -> Result<fs::path> { return app_dir() / "DeveloperDiskImage"; });
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return co_await load_developer_files(std::move(*folder), developer_files_url(), http_downloader());
}

asio::awaitable<Result<DeveloperFiles>> load_developer_files(fs::path cache_folder, std::string base_url,
                                                             Downloader download) {
  // A named value: GCC 12 destroys a braced temporary handed to a coroutine twice.
  CachedFiles files{std::move(cache_folder), std::move(base_url), developer_file_names};
  auto contents = co_await load_cached_files(std::move(files), std::move(download));
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  co_return DeveloperFiles{std::move((*contents)[0]), std::move((*contents)[1]), std::move((*contents)[2])};
}

asio::awaitable<Result<std::vector<Bytes>>> load_cached_files(CachedFiles files, Downloader download,
                                                              unsigned* refused_status) {
  auto prepared = co_await run_blocking([&files] { return prepare_cache_folder(files.folder, files.names); });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  std::vector<Bytes> contents(files.names.size());
  for (std::size_t i = 0; i < files.names.size(); ++i) {
    const auto name = files.names[i];
    const auto path = files.folder / name;
    auto cached = co_await run_blocking([&path]() -> Result<Bytes> { return read_cached(path); });
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (!cached->empty()) {
      contents[i] = std::move(*cached);
      continue;
    }
    auto fetched = co_await fetch(path, name, files.base_url, download, refused_status);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    contents[i] = std::move(*fetched);
  }
  co_return contents;
}

}  // namespace trovia
