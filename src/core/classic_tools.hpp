#pragma once
// The developer tools of phones before iOS 17: the classic developer disk image, one per iOS
// version, signed by Apple and mounted as it is, with no personalization.
#include <array>
#include <filesystem>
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

struct ClassicFiles {
  Bytes signature;
  Bytes image;
  // The folder's version, which is the phone's major.minor or the nearest lower minor.
  std::string version;
};

// The files for the phone's major.minor version, from `cache_root` / "<major>.<minor>" or else
// from `base_url` / "<major>.<minor>". A version the server has no folder for (404) falls back to
// the nearest lower minor of the same major. `product_version` names the phone's version in the
// sentence that says no folder fits.
asio::awaitable<Result<ClassicFiles>> load_classic_files(IosVersion version, std::string product_version,
                                                         std::filesystem::path cache_root, std::string base_url,
                                                         Downloader download, Reporter reporter = {});

// Mounts the classic image on the phone behind `mounter` unless LookupImage says it is there.
// The mounter's lockdown session must have read the phone's version.
// The images come from the settings' classic_files_url.
asio::awaitable<Result<void>> load_classic_developer_tools(tethra::ImageMounter mounter, Settings settings,
                                                           Reporter reporter);

}  // namespace trovia
