#pragma once
// The developer tools: Apple's personalized developer disk image, which the phone must have
// mounted before it takes any location action. The location session checks for them twice: through
// lockdown before the tunnel exists, and through service discovery once it does.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/settings.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/base/result.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/tss/tss.hpp"
#include "tethra/services/core_device_proxy.hpp"

namespace tethra {
struct RsdHandshake;
}

namespace trovia {

class ProgressLine;

// An image upload's callback for `line`: the bytes going up, then "Mounting the image" from the
// last byte until the caller finishes the line. Both ways of mounting (personalized and classic)
// show it.
tethra::RawProgress upload_progress(ProgressLine& line);

// Says that the image is mounted, once per run that mounts one.
void announce_loaded(const Reporter& reporter);

// True when an entry of the phone's mounted-image list is a dictionary whose "DiskImageType" is
// exactly "Personalized".
bool has_developer_tools(const tethra::plist::Array& entries);

// Whether the build manifest file has a build for the phone's board and chip; a file that is no
// manifest has none.
bool manifest_covers(std::span<const std::uint8_t> build_manifest, tethra::tss::BoardAndChip phone);
// "board 0x0C, chip 0x8110", written as build manifests write them.
std::string board_and_chip_text(tethra::tss::BoardAndChip phone);
// What a person does about an image without a build for their phone, the cache folder named.
std::string uncovered_advice(const std::filesystem::path& cache_folder);

// The phone's unique chip identifier, read in a lockdown session.
asio::awaitable<Result<std::uint64_t>> unique_chip_id(tethra::TethraProvider& provider);
// The identifier out of the value lockdown gave for "UniqueChipID".
Result<std::uint64_t> chip_id_from(const tethra::plist::Value& value);

// Whether the tools are ready after the check through the mounter that lockdown opened, mounting
// them when they are missing. False leaves the second attempt to the service table.
// The files come from where `settings` says, and the ticket from its signing server.
asio::awaitable<Result<bool>> load_developer_tools_via_lockdown(tethra::TethraProvider& provider,
                                                                tethra::ImageMounter mounter, Settings settings,
                                                                Reporter reporter);
// What a mount through lockdown means for the session: only a locked phone ends it; any other
// failure is tried again once the tunnel is up.
Result<bool> lockdown_mount_outcome(tethra::Result<void> mounted);

// The second attempt, through the image mounter that the service table lists.
asio::awaitable<Result<void>> load_developer_tools_via_rsd(tethra::TethraProvider& provider,
                                                           const tethra::RsdHandshake& rsd,
                                                           tethra::TunnelHandle tunnel, Settings settings,
                                                           Reporter reporter);

}  // namespace trovia
