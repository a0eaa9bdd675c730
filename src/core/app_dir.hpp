#pragma once
// The tool's own folder under the user's configuration folder. It holds the developer-file cache.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trovia {

// The developer-file cache's folder under app_dir(): the personalized files at its top, the
// classic images in one folder per iOS version below it.
inline constexpr std::string_view developer_files_folder = "DeveloperDiskImage";

// The folder, "trovia" under the configuration folder. It never fails and does not create the
// folder; a folder left under the tool's former name is renamed to it first.
std::filesystem::path app_dir();

// The folder that app_dir() would give, found without moving anything: the former name when only
// it exists. For checks that must leave the disk as they found it.
std::filesystem::path app_dir_as_found();

// The pieces of app_dir, apart from the process environment.
namespace app_dir_detail {

// `home` and `xdg_config_home` are the environment's values, absent when unset. Without a home
// folder the base is `temp`.
std::filesystem::path config_base(const std::optional<std::string>& home,
                                  const std::optional<std::string>& xdg_config_home, const std::filesystem::path& temp);

// base / "trovia", after moving base / "quillon" there when only the former exists.
std::filesystem::path app_dir_under(const std::filesystem::path& base);

// base / "trovia", or base / "quillon" when only the former exists; nothing is moved.
std::filesystem::path app_dir_found_under(const std::filesystem::path& base);

}  // namespace app_dir_detail

}  // namespace trovia
