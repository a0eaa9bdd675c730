#include "core/developer_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app_dir.hpp"
#include "core/blocking.hpp"
#include "core/progress_line.hpp"
#include "tethra/http/client.hpp"
#include "tethra/base/log.hpp"

namespace trovia {
namespace {

namespace fs = std::filesystem;

constexpr auto& logger = tethra::log::module<"trovia::core">;

// Earlier versions wrote each download under this suffix and the run's process number; they
// could not resume it, so a killed run's file only takes space.
constexpr std::string_view partial_marker = ".partial-";

// Such a file whose run is gone. A run still going keeps its own: it is between its write and its
// rename, and taking the file away would fail that run's rename.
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

// Another run downloading into the same folder holds it; the others wait for that run rather than
// fetch the same files a second time. The system lets go of a flock however its run ends.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Short beside a download: a waiting run starts soon after the files are there.
constexpr auto lock_poll_interval = std::chrono::milliseconds(10);

// Polled rather than blocked on, so that the run's own time limit still ends the wait.
asio::awaitable<Result<FolderLock>> lock_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) co_return std::unexpected(Error::io(last_error()));
  FolderLock lock(fd);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool told = false;;) {
    if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) co_return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(Error::io(last_error()));
    if (!told) logger()->debug("Waiting for another run's download into {}", folder.string());
    told = true;
    timer.expires_after(lock_poll_interval);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A validator goes back to the server in a header: one short line of visible characters.
bool is_usable_validator(std::string_view text) {
  return !text.empty() && text.size() <= 256 &&
         std::ranges::all_of(text, [](char c) { return c >= 0x20 && c != 0x7F; });
}

// The server's validator for what it sent: its ETag, else its Last-Modified date. A weak tag may
// not ask for a range (RFC 9110 13.1.5).
std::string validator_of(const tethra::http::HttpHeaders& headers) {
  if (auto tag = tethra::http::find_header(headers, "etag"); tag && !tag->starts_with("W/") && is_usable_validator(*tag))
    return std::string(*tag);
  if (auto date = tethra::http::find_header(headers, "last-modified"); date && is_usable_validator(*date))
    return std::string(*date);
  return {};
}

// On macOS fsync only hands the bytes to the drive, whose own cache can still lose them when the
// power goes; F_FULLFSYNC asks the drive to write them through. File systems that refuse it
// (network ones) get fsync, the most they offer.
int sync_to_disk(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// The validator of a cached file travels with the file itself, as an extended attribute that is
// set on the partial file before its rename: the rename then moves content and validator in one
// step, no run ever sees the one without the other, and the folder holds only the cached files.
// A file system without user attributes keeps none; its files then count as changed.
constexpr const char* validator_attribute = "user.trovia.validator";

// The attribute also holds the file's size and modification time when it was kept: a file that a
// person copied over the cached one keeps the attribute, but no longer matches it.
std::string file_stamp(const struct stat& info) {
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  return fmt::format("{} {}.{:09}", info.st_size, modified.tv_sec, modified.tv_nsec);
}

void keep_validator_on(int fd, const std::string& validator) {
  struct stat info{};
  if (validator.empty() || ::fstat(fd, &info) != 0) {
#ifdef __APPLE__
    (void)::fremovexattr(fd, validator_attribute, 0);
#else
    (void)::fremovexattr(fd, validator_attribute);
#endif
    return;
  }
  const auto value = fmt::format("{} {}", file_stamp(info), validator);
#ifdef __APPLE__
  (void)::fsetxattr(fd, validator_attribute, value.data(), value.size(), 0, 0);
#else
  (void)::fsetxattr(fd, validator_attribute, value.data(), value.size(), 0);
#endif
}

// What arrived of a download, under a name of its own beside the file, with the validator the
// server gave for it, so that the next run asks for the rest only while the file is still the
// same one (RFC 9110 13.1.5, 14.2). Only the holder of the folder's lock touches it.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& target)
      : data_(fs::path(target).concat(".partial")), validator_path_(fs::path(target).concat(".partial.validator")) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { close(); }

  std::uint64_t size() const { return size_; }
  const std::string& validator() const { return validator_; }
  bool resumable() const { return size_ > 0 && !validator_.empty(); }

  // What an earlier run left; nothing is created until the server sends a body.
  Result<void> open() {
    fd_ = ::open(data_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(Error::io(last_error()));
    }
    struct stat info{};
    if (::fstat(fd_, &info) != 0) return std::unexpected(Error::io(last_error()));
    size_ = static_cast<std::uint64_t>(info.st_size);
    std::ifstream in(validator_path_, std::ios::binary);
    std::getline(in, validator_);
    if (!is_usable_validator(validator_)) validator_.clear();
    return {};
  }

  // Starts over from the first byte, remembering the validator of what comes now (empty: none,
  // and the next run starts over too). Runs on the exchange's thread: the server has answered and
  // the file is small or empty.
  std::error_code restart(std::string validator) {
    std::error_code ec;
    fs::remove(validator_path_, ec);
    if (ec) return ec;
    if (fd_ < 0) fd_ = ::open(data_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return last_error();
    size_ = 0;
    validator_ = std::move(validator);
    if (validator_.empty()) return {};
    // The validator is written before any byte of the body, so no run ever holds bytes under a
    // validator that is not theirs.
    const auto temporary = fs::path(validator_path_).concat(".new");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << validator_ << '\n';
      if (!out.flush()) return std::make_error_code(std::errc::io_error);
    }
    fs::rename(temporary, validator_path_, ec);
    return ec;
  }

  // Page-cache writes of one network read: cheap enough for the exchange's own thread, and a run
  // killed right after keeps every byte that came.
  std::error_code append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const auto written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      size_ += static_cast<std::uint64_t>(written);
    }
    return {};
  }

  // The whole file, moved under its final name with its validator; the content reaches the disk
  // before the rename.
  Result<void> complete(const fs::path& target) {
    std::error_code ec;
    keep_validator_on(fd_, validator_);
    if (sync_to_disk(fd_) != 0) ec = last_error();
    close();
    if (!ec) fs::rename(data_, target, ec);
    if (ec) {
      discard();
      return std::unexpected(Error::io(ec));
    }
    fs::remove(validator_path_, ec);
    return {};
  }

  void discard() {
    close();
    std::error_code ignored;
    fs::remove(data_, ignored);
    fs::remove(validator_path_, ignored);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  fs::path data_;
  fs::path validator_path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string validator_;
};

// A question whether the cached file has changed, and its answer.
struct Conditional {
  std::string validator;  // empty: the file counts as changed and is asked for whole
  bool unchanged = false;
};

// With `conditional`, a file that the server says is unchanged gives no bytes and is left alone.
asio::awaitable<Result<Bytes>> fetch(const fs::path& target, std::string_view name, const std::string& base_url,
                                     const Downloader& download, const Reporter& reporter, unsigned* refused_status,
                                     Conditional* conditional = nullptr) {
  namespace http = tethra::http;
  const auto url = fmt::format("{}/{}", base_url, name);
  PartialFile partial(target);
  if (auto opened = co_await run_blocking([&partial] { return partial.open(); }); !opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  for (bool retried = false;; retried = true) {
    const bool resume = partial.resumable();
    http::HttpRequest request;
    request.url = url;
    if (resume) {
      logger()->debug("Resuming {} at byte {}", url, partial.size());
      request.with_header("Range", fmt::format("bytes={}-", partial.size()));
      request.with_header("If-Range", partial.validator());
    } else {
      logger()->debug("Downloading {}", url);
    }
    // Checked before the range: an unchanged file is answered 304 whatever the rest asks.
    if (conditional && !conditional->validator.empty()) {
      auto [header, value] = conditional_header(conditional->validator);
      request.with_header(std::move(header), std::move(value));
    }
    ProgressLine progress(fmt::format("{} {}", resume ? "Resuming" : "Downloading", name), reporter);
    std::uint64_t base = 0;  // bytes already in the partial file when this body began
    std::optional<std::uint64_t> complete;
    bool start_over = false;
    // A failure of this run's own disk ends the exchange; it is kept aside so that it surfaces
    // with the system's description, not as a failed download.
    std::error_code disk;
    const auto disk_failed = [&disk](std::error_code ec) {
      disk = ec;
      return tethra::fail(tethra::TethraError::internal_error(ec.message()));
    };
    request.sink = [&](const http::HttpHead& head) -> tethra::Result<http::HttpBodySink> {
      using Step = DownloadAnswer::Step;
      const auto answer =
          download_answer(head.status, resume, partial.size(), http::find_header(head.headers, "content-range"));
      switch (answer.step) {
        case Step::Continue:
          complete = answer.complete;
          base = partial.size();
          break;
        case Step::Replace:
          if (auto ec = partial.restart(validator_of(head.headers))) return disk_failed(ec);
          base = 0;
          break;
        case Step::StartOver:
          start_over = true;
          return tethra::fail(tethra::TethraError::http(head.status == 206
                                                            ? "the server sent another part of the file than was asked"
                                                            : "the server has no such range"));
        case Step::NotTheFile: return http::HttpBodySink{};
      }
      return http::HttpBodySink([&partial, &disk_failed](std::span<const std::uint8_t> piece) -> tethra::Result<void> {
        if (auto ec = partial.append(piece)) return disk_failed(ec);
        return {};
      });
    };
    request.progress = [&progress, &base](std::uint64_t done, std::optional<std::uint64_t> total) {
      progress.update(base + done, total ? std::optional(base + *total) : std::nullopt);
    };
    auto response = co_await download(std::move(request));
    progress.finish();
    if (disk) {
      // A full or read-only disk: what arrived would only hold on to the space it took.
      partial.discard();
      co_return std::unexpected(Error::io(disk));
    }
    if (!response && start_over && !retried) {
      if (auto ec = partial.restart({})) co_return std::unexpected(Error::io(ec));
      continue;
    }
    // What arrived stays in the partial file for the next run.
    if (!response) co_return std::unexpected(Error(std::move(response.error())));
    if (conditional && !conditional->validator.empty() &&
        conditional_answer(response->status) == ConditionalAnswer::Unchanged) {
      conditional->unchanged = true;
      co_return Bytes{};
    }
    if (response->status != 200 && response->status != 206) {
      if (refused_status) *refused_status = response->status;
      auto refused = Error::message(fmt::format(
          "Couldn't download Apple's developer files ({}: HTTP {}). Check the internet connection.", name,
          response->status));
      if (response->cause) refused = std::move(refused).with_cause(std::move(*response->cause));
      co_return std::unexpected(std::move(refused));
    }
    if (complete && partial.size() != *complete) {
      partial.discard();
      co_return std::unexpected(Error(tethra::TethraError::http(
          fmt::format("the server's ranges made {} bytes of a {}-byte file", partial.size(), *complete))));
    }
    auto stored = co_await run_blocking([&partial, &target] { return partial.complete(target); });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto whole = co_await run_blocking([&target]() -> Result<Bytes> { return read_cached(target); });
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    if (whole->empty()) co_return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)));
    co_return std::move(*whole);
  }
}

// The other side of answering_within: ends when the exchange does, or when the time is up before
// its head came. Once the head is in, the body takes what it takes.
asio::awaitable<void> until_answered(asio::steady_timer& timer, std::shared_ptr<const bool> answered) {
  for (;;) {
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !*answered) co_return;
    timer.expires_at(asio::steady_timer::time_point::max());
  }
}

asio::awaitable<tethra::Result<tethra::http::HttpResponse>> send_with(tethra::http::HttpRequest request,
                                                                      tethra::http::HttpSettings web) {
  request.settings = std::move(web);
  co_return co_await request.send();
}

asio::awaitable<tethra::Result<tethra::http::HttpResponse>> send_answering_within(
    Downloader download, std::chrono::steady_clock::duration limit, tethra::http::HttpRequest request) {
  namespace http = tethra::http;
  using namespace asio::experimental::awaitable_operators;
  auto answered = std::make_shared<bool>(false);
  // Asked once the head of the final answer is in: the moment the server has answered.
  request.sink = [choose = std::move(request.sink), answered](const http::HttpHead& head)
      -> tethra::Result<http::HttpBodySink> {
    *answered = true;
    if (!choose) return http::HttpBodySink{};
    return choose(head);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer's side cancels the exchange, whose sockets end their reads at once.
  auto outcome = co_await (download(std::move(request)) || until_answered(timer, answered));
  if (outcome.index() == 1) co_return tethra::fail(tethra::TethraError(tethra::TethraError::Kind::Timeout));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

std::pair<std::string, std::string> conditional_header(std::string_view validator) {
  if (validator.starts_with('"') || validator.starts_with("W/\"")) return {"If-None-Match", std::string(validator)};
  return {"If-Modified-Since", std::string(validator)};
}

DownloadAnswer download_answer(unsigned status, bool resumed, std::uint64_t held,
                               std::optional<std::string_view> content_range) {
  using Step = DownloadAnswer::Step;
  if (status == 206) {
    // Anything but the rest of what we hold would splice two files together.
    const auto range = content_range ? tethra::http::parse_content_range(*content_range) : std::nullopt;
    if (!resumed || !range || range->first != held) return {Step::StartOver, std::nullopt};
    return {Step::Continue, range->complete};
  }
  if (status == 200) return {Step::Replace, std::nullopt};
  // What we hold is no start of the file as it is now.
  if (status == 416 && resumed) return {Step::StartOver, std::nullopt};
  return {Step::NotTheFile, std::nullopt};
}

ConditionalAnswer conditional_answer(unsigned status) {
  switch (status) {
    case 200:
    case 206: return ConditionalAnswer::Changed;
    case 304: return ConditionalAnswer::Unchanged;
    default: return ConditionalAnswer::Failed;
  }
}

std::string kept_validator(const fs::path& file) {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return {};
  // Room for the stamp and the longest usable validator: a longer attribute does not fit, and is none.
  std::array<char, 512> buffer{};
#ifdef __APPLE__
  const auto got = ::getxattr(file.c_str(), validator_attribute, buffer.data(), buffer.size(), 0, 0);
#else
  const auto got = ::getxattr(file.c_str(), validator_attribute, buffer.data(), buffer.size());
#endif
  if (got <= 0) return {};
  const std::string_view value(buffer.data(), static_cast<std::size_t>(got));
  const auto stamp = file_stamp(info) + " ";
  if (!value.starts_with(stamp)) return {};
  const std::string validator(value.substr(stamp.size()));
  return is_usable_validator(validator) ? validator : std::string();
}

Downloader answering_within(Downloader download, std::chrono::steady_clock::duration limit) {
  // The closure may go before the exchange does: the coroutine gets its own copies.
  return [download = std::move(download), limit](tethra::http::HttpRequest request) {
    return send_answering_within(download, limit, std::move(request));
  };
}

asio::awaitable<bool> refresh_cached_files(CachedFiles files, Downloader download) {
  auto prepared = co_await run_blocking([&files] { return prepare_cache_folder(files.folder, files.names); });
  if (!prepared) {
    logger()->warn("Couldn't prepare {} to ask for newer files: {}", files.folder.string(), prepared.error().display());
    co_return false;
  }
  auto lock = co_await lock_folder(files.folder);
  if (!lock) {
    logger()->warn("Couldn't lock {}: {}", files.folder.string(), lock.error().display());
    co_return false;
  }
  bool changed = false;
  for (const auto name : files.names) {
    const auto path = files.folder / name;
    auto validator = co_await run_blocking([&path]() -> Result<std::string> { return kept_validator(path); });
    Conditional question{validator ? std::move(*validator) : std::string()};
    logger()->debug("Asking {} whether {} has changed ({})", files.base_url, name,
                    question.validator.empty() ? "no validator kept" : question.validator);
    auto fetched = co_await fetch(path, name, files.base_url, download, files.reporter, nullptr, &question);
    if (!fetched) {
      // A location that fails or says nothing for one file would do the same for the next.
      logger()->warn("Couldn't ask {} whether {} has changed: {}", files.base_url, name, fetched.error().display());
      break;
    }
    if (question.unchanged) continue;
    logger()->debug("{} replaced by the one at {}", name, files.base_url);
    changed = true;
  }
  co_return changed;
}

asio::awaitable<bool> refresh_developer_files(Settings settings, Reporter reporter) {
  auto folder = co_await run_blocking([]() -> Result<fs::path> { return app_dir() / developer_files_folder; });
  if (!folder) co_return false;
  CachedFiles files{std::move(*folder), std::move(settings.developer_files_url), developer_file_names,
                    std::move(reporter)};
  auto download = answering_within(http_downloader(std::move(settings.web)), refresh_answer_limit);
  co_return co_await refresh_cached_files(std::move(files), std::move(download));
}

Downloader http_downloader(tethra::http::HttpSettings web) {
  // The closure may go before the exchange does: the coroutine gets its own copies.
  return [web = std::move(web)](tethra::http::HttpRequest request) { return send_with(std::move(request), web); };
}

asio::awaitable<Result<DeveloperFiles>> load_developer_files(Settings settings, Reporter reporter) {
  // Finding the folder may rename the former one: file work, kept off the runtime's workers too.
  auto folder = co_await run_blocking([]() -> Result<fs::path> { return app_dir() / developer_files_folder; });
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return co_await load_developer_files(std::move(*folder), std::move(settings.developer_files_url),
                                          http_downloader(std::move(settings.web)), std::move(reporter));
}

asio::awaitable<Result<DeveloperFiles>> load_developer_files(fs::path cache_folder, std::string base_url,
                                                             Downloader download, Reporter reporter) {
  // A named value: GCC 12 destroys a braced temporary handed to a coroutine twice.
  CachedFiles files{std::move(cache_folder), std::move(base_url), developer_file_names, std::move(reporter)};
  std::vector<bool> downloaded;
  auto contents = co_await load_cached_files(std::move(files), std::move(download), nullptr, &downloaded);
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  co_return DeveloperFiles{std::move((*contents)[0]), std::move((*contents)[1]), std::move((*contents)[2]),
                           downloaded[2]};
}

bool is_cached(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

asio::awaitable<Result<std::vector<Bytes>>> load_cached_files(CachedFiles files, Downloader download,
                                                              unsigned* refused_status,
                                                              std::vector<bool>* downloaded) {
  auto prepared = co_await run_blocking([&files] { return prepare_cache_folder(files.folder, files.names); });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  std::vector<Bytes> contents(files.names.size());
  if (downloaded) downloaded->assign(files.names.size(), false);
  std::optional<FolderLock> lock;
  for (std::size_t i = 0; i < files.names.size(); ++i) {
    const auto name = files.names[i];
    const auto path = files.folder / name;
    auto cached = co_await run_blocking([&path]() -> Result<Bytes> { return read_cached(path); });
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (cached->empty() && !lock) {
      auto locked = co_await lock_folder(files.folder);
      if (!locked) co_return std::unexpected(std::move(locked.error()));
      lock.emplace(std::move(*locked));
      // The run that held the lock may have brought this very file, and then the others too: the
      // lock is let go at once, so that the runs waiting behind this one need not wait for it.
      cached = co_await run_blocking([&path]() -> Result<Bytes> { return read_cached(path); });
      if (!cached) co_return std::unexpected(std::move(cached.error()));
      if (!cached->empty()) lock.reset();
    }
    if (!cached->empty()) {
      contents[i] = std::move(*cached);
      continue;
    }
    auto fetched = co_await fetch(path, name, files.base_url, download, files.reporter, refused_status);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    contents[i] = std::move(*fetched);
    if (downloaded) (*downloaded)[i] = true;
  }
  co_return contents;
}

}  // namespace trovia
