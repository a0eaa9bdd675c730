#pragma once
// The developer tools of phones before iOS 17: the classic developer disk image, one per iOS
// version, signed by Apple and mounted as it is, with no personalization.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/developer_files.hpp"
#include "core/error.hpp"
#include "core/ios_version.hpp"
#include "tethra/services/mobile_image_mounter.hpp"

namespace trovia {

// The signature first: it is small, and a version that has no folder shows it at once.
inline constexpr std::array<std::string_view, 2> classic_file_names{"DeveloperDiskImage.dmg.signature",
                                                                    "DeveloperDiskImage.dmg"};

// The folder of the classic image that a location command takes for a phone of `version`, once
// the download location has answered 404 for `absent` folders: the phone's own major.minor first,
// then each lower minor of the same major in turn. A folder is taken from the cache when the cache
// holds it whole and downloaded otherwise, so a lower folder is reached only through those 404s,
// even when the cache holds it. Empty when no folder is left to try.
std::optional<std::string> classic_folder(IosVersion version, unsigned absent);

// Whether a command goes past the cache folder `folder` without asking: the download location at
// `base_url` answered 404 for it before (kept by remember_refused) and the folder does not hold
// both files. The doctor walks the folders by the same rule, so it names the folder a command
// will take, with or without a link.
bool passed_over(const std::filesystem::path& folder, std::string_view base_url);
// Keeps, in the cache folder, that `base_url` has no such folder: the next command then goes
// straight to the lower folder it fell back to. A failure to keep it costs the next run a request.
void remember_refused(const std::filesystem::path& folder, std::string_view base_url);

struct ClassicFiles {
  Bytes signature;
  Bytes image;
  // The folder's version, which is the phone's major.minor or the nearest lower minor.
  std::string version;
};

// The files of the folder that classic_folder gives, each from `cache_root` / folder or else from
// `base_url` / folder: a folder the server has none of (404) moves on to the next. `product_version`
// names the phone's version in the sentence that says no folder fits.
asio::awaitable<Result<ClassicFiles>> load_classic_files(IosVersion version, std::string product_version,
                                                         std::filesystem::path cache_root, std::string base_url,
                                                         Downloader download, Reporter reporter = {});

// Mounts the classic image on the phone behind `mounter` unless LookupImage says it is there.
// The mounter's lockdown session must have read the phone's version.
// The images come from the settings' classic_files_url.
asio::awaitable<Result<void>> load_classic_developer_tools(tethra::ImageMounter mounter, Settings settings,
                                                           Reporter reporter);

}  // namespace trovia
