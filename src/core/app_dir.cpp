/*
 * Works out the path of the tool's own folder from the environment, the password database and the
 * temporary folder. Both public functions gather the same values and let config_base choose the
 * base; they differ in the last step, where app_dir may rename a folder on disk and
 * app_dir_as_found only looks. Nothing is remembered, so each call reads the environment and the
 * disk again.
 */
#include "core/app_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace trovia {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An empty HOME counts as unset: the password database still knows where the user lives.
std::optional<std::string> home_folder() {
  if (auto home = environment("HOME"); home && !home->empty()) return home;
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null found when the user has no entry, so the return code alone
  // doesn't prove a match.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0')
    return std::nullopt;
  // pw_dir points into buffer, which ends with this call, so the path is copied out.
  return std::string(found->pw_dir);
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return temp;
}

}  // namespace

namespace app_dir_detail {

std::filesystem::path config_base(const std::optional<std::string>& home,
                                  const std::optional<std::string>& xdg_config_home,
                                  const std::filesystem::path& temp) {
  if (!home) return temp;
#ifdef __APPLE__
  (void)xdg_config_home;
  return std::filesystem::path(*home) / "Library" / "Application Support";
#else
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (xdg_config_home && std::filesystem::path(*xdg_config_home).is_absolute()) return *xdg_config_home;
  return std::filesystem::path(*home) / ".config";
#endif
}

std::filesystem::path app_dir_under(const std::filesystem::path& base) {
  auto folder = base / "trovia";
  std::error_code ec;
  (void)std::filesystem::status(folder, ec);
  // status sets ec for a missing folder too. When it succeeds, the new folder is there and the
  // former one stays untouched.
  if (ec) {
    // The tool's former name: users of it keep their cache.
    auto former = base / "quillon";
    std::error_code ignored;
    // A failed rename is dropped: the new path is returned all the same.
    if (std::filesystem::is_directory(former, ignored)) std::filesystem::rename(former, folder, ignored);
  }
  return folder;
}

std::filesystem::path app_dir_found_under(const std::filesystem::path& base) {
  auto folder = base / "trovia";
  std::error_code ignored;
  if (std::filesystem::exists(folder, ignored)) return folder;
  auto former = base / "quillon";
  return std::filesystem::is_directory(former, ignored) ? former : folder;
}

}  // namespace app_dir_detail

std::filesystem::path app_dir() {
  return app_dir_detail::app_dir_under(
      app_dir_detail::config_base(home_folder(), environment("XDG_CONFIG_HOME"), temp_folder()));
}

std::filesystem::path app_dir_as_found() {
  return app_dir_detail::app_dir_found_under(
      app_dir_detail::config_base(home_folder(), environment("XDG_CONFIG_HOME"), temp_folder()));
}

}  // namespace trovia
