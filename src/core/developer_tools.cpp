#include "core/developer_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_dir.hpp"
#include "core/blocking.hpp"
#include "core/developer_files.hpp"
#include "core/progress_line.hpp"
#include "tethra/base/log.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/rsd.hpp"

namespace trovia {

// The callback holds a reference to `line`, not a copy, so the line must outlive the upload that
// calls it.
tethra::RawProgress upload_progress(ProgressLine& line) {
  return [&line](std::uint64_t written, std::uint64_t total) {
    line.update(written, total);
    // With a total of 100, the call for 100 bytes first updates the bar and then replaces it with
    // this text, so the order of the two lines matters.
    if (written == total) line.show("Mounting the image");
  };
}

void announce_loaded(const Reporter& reporter) { reporter.announce("Loaded the developer tools on the iPhone."); }

namespace {

constexpr auto& logger = tethra::log::module<"trovia::core">;

// The files and the chip identifier, the inputs of a mount.
struct MountInputs {
  DeveloperFiles files;
  std::uint64_t chip_id = 0;
};

asio::awaitable<Result<MountInputs>> mount_inputs(tethra::TethraProvider& provider, Settings settings,
                                                  Reporter reporter) {
  auto files = co_await load_developer_files(std::move(settings), std::move(reporter));
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto chip_id = co_await unique_chip_id(provider);
  if (!chip_id) co_return std::unexpected(std::move(chip_id.error()));
  co_return MountInputs{std::move(*files), *chip_id};
}

// The two ways to the image mounter, through lockdown before the tunnel exists and through the
// service table once it does, differ only in how the mounter mounts.
using MountStep =
    std::function<asio::awaitable<tethra::Result<void>>(tethra::ImageMounter&, const MountInputs&, tethra::RawProgress)>;

// A manifest without a build for the phone is most likely older than the phone: the download
// location is asked once for newer files, and the mount is tried again with them when they have
// the build. Still none ends the session, since the other way to the mounter would use the very
// same files; the failure's cause names the phone and what to do. `failed` is the mount's failure,
// which comes back unchanged when the manifest does have the phone's build (it failed otherwise).
asio::awaitable<Result<tethra::Result<void>>> mount_with_newer_files(tethra::ImageMounter& mounter,
                                                                     MountInputs& inputs, const MountStep& mount,
                                                                     ProgressLine& line,
                                                                     tethra::Result<void> failed, Settings settings,
                                                                     Reporter reporter) {
  auto identifiers = co_await mounter.query_personalization_identifiers();
  if (!identifiers) co_return std::move(failed);
  const auto phone = tethra::tss::board_and_chip(*identifiers);
  if (!phone || manifest_covers(inputs.files.build_manifest, *phone)) co_return std::move(failed);

  // A manifest fetched in this run is what the location has now.
  if (!inputs.files.manifest_downloaded && co_await refresh_developer_files(settings, reporter)) {
    auto files = co_await load_developer_files(settings, reporter);
    if (!files) co_return std::unexpected(std::move(files.error()));
    inputs.files = std::move(*files);
    if (manifest_covers(inputs.files.build_manifest, *phone)) {
      line.show("Asking for the image's ticket");
      co_return co_await mount(mounter, inputs, upload_progress(line));
    }
  }
  const auto folder = co_await run_blocking([]() -> Result<std::filesystem::path> {
    return app_dir_as_found() / developer_files_folder;
  });
  const auto cause = fmt::format("the cached developer disk image does not cover this iPhone ({}). {}",
                                 board_and_chip_text(*phone), uncovered_advice(folder ? *folder : std::filesystem::path(developer_files_folder)));
  logger()->error("{}", cause);
  co_return std::unexpected(Error(std::move(failed.error())).with_cause(cause));
}

// Checks the mounted images and mounts the tools when they are missing. A failure before the
// mount is the outer error; the mount's own result comes back as it is, since each route decides
// what a failed mount means for the session.
asio::awaitable<Result<tethra::Result<void>>> ensure_mounted(tethra::TethraProvider& provider,
                                                             tethra::ImageMounter mounter, MountStep mount,
                                                             Settings settings, Reporter reporter) {
  auto entries = co_await mounter.copy_devices();
  if (!entries) co_return std::unexpected(Error(std::move(entries.error())));
  if (has_developer_tools(*entries)) co_return tethra::Result<void>{};

  auto inputs = co_await mount_inputs(provider, settings, reporter);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // The phone's own manifest or Apple's signing server gives the ticket before the upload starts.
  ProgressLine line("Uploading the image", reporter);
  line.show("Asking for the image's ticket");
  auto mounted = co_await mount(mounter, *inputs, upload_progress(line));
  if (!mounted && mounted.error() == tethra::TethraError::Kind::BadBuildManifest) {
    auto again = co_await mount_with_newer_files(mounter, *inputs, mount, line, std::move(mounted),
                                                 std::move(settings), reporter);
    if (!again) co_return std::unexpected(std::move(again.error()));
    mounted = std::move(*again);
  }
  line.finish();
  if (mounted) announce_loaded(reporter);
  co_return mounted;
}

}  // namespace

// An empty list gives false, and an entry that is no dictionary or has no type is passed over
// without ending the search.
bool has_developer_tools(const tethra::plist::Array& entries) {
  return std::ranges::any_of(entries, [](const tethra::plist::Value& entry) {
    const auto* dictionary = entry.as<tethra::plist::Dictionary>();
    if (!dictionary) return false;
    const std::string* type = dictionary->get_string("DiskImageType");
    return type && *type == "Personalized";
  });
}

bool manifest_covers(std::span<const std::uint8_t> build_manifest, tethra::tss::BoardAndChip phone) {
  auto manifest = tethra::image_mounter::parse_build_manifest(build_manifest);
  return manifest && tethra::tss::select_build_identity(*manifest, phone.board, phone.chip).has_value();
}

std::string board_and_chip_text(tethra::tss::BoardAndChip phone) {
  return fmt::format("board 0x{:02X}, chip 0x{:04X}", phone.board, phone.chip);
}

std::string uncovered_advice(const std::filesystem::path& cache_folder) {
  return fmt::format("Set TROVIA_DDI_URL to the location of a newer image, or copy newer {} into {}.",
                     fmt::join(developer_file_names, ", "), cache_folder.string());
}

// A value that is no integer and an integer with no unsigned form end in the same message.
Result<std::uint64_t> chip_id_from(const tethra::plist::Value& value) {
  const auto* integer = value.as<tethra::plist::Integer>();
  const auto chip_id = integer ? integer->as_unsigned() : std::nullopt;
  if (!chip_id) return std::unexpected(Error::message("The iPhone didn't report its chip ID."));
  return *chip_id;
}

asio::awaitable<Result<std::uint64_t>> unique_chip_id(tethra::TethraProvider& provider) {
  auto client = co_await tethra::lockdown::LockdownClient::connect(provider);
  if (!client) co_return std::unexpected(Error(std::move(client.error())));
  auto pairing_file = co_await provider.get_pairing_file();
  if (!pairing_file) co_return std::unexpected(Error(std::move(pairing_file.error())));
  // The session has to be started on this client before the value is asked for, and starting it
  // takes the pairing file read above.
  auto session = co_await client->start_session(*pairing_file);
  if (!session) co_return std::unexpected(Error(std::move(session.error())));
  auto value = co_await client->get_value("UniqueChipID", std::nullopt);
  if (!value) co_return std::unexpected(Error(std::move(value.error())));
  co_return chip_id_from(*value);
}

Result<bool> lockdown_mount_outcome(tethra::Result<void> mounted) {
  if (mounted) return true;
  if (mounted.error() == tethra::TethraError::Kind::DeviceLocked)
    return std::unexpected(Error(std::move(mounted.error())));
  // The error is dropped here: a timeout during the mount, for example, becomes plain false.
  return false;
}

asio::awaitable<Result<bool>> load_developer_tools_via_lockdown(tethra::TethraProvider& provider,
                                                                tethra::ImageMounter mounter, Settings settings,
                                                                Reporter reporter) {
  MountStep mount = [&provider, tss = settings.tss_server()](tethra::ImageMounter& mounter, const MountInputs& inputs,
                                                            tethra::RawProgress progress) {
    return mounter.mount_personalized_with_callback(provider, inputs.files.image, inputs.files.trust_cache,
                                                    inputs.files.build_manifest, inputs.chip_id, tss,
                                                    std::move(progress));
  };
  auto mounted = co_await ensure_mounted(provider, std::move(mounter), std::move(mount), std::move(settings),
                                         std::move(reporter));
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  co_return lockdown_mount_outcome(std::move(*mounted));
}

asio::awaitable<Result<void>> load_developer_tools_via_rsd(tethra::TethraProvider& provider,
                                                           const tethra::RsdHandshake& rsd,
                                                           tethra::TunnelHandle tunnel, Settings settings,
                                                           Reporter reporter) {
  auto mounter = co_await tethra::ImageMounter::connect_rsd(rsd, tunnel);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  MountStep mount = [&rsd, tunnel, tss = settings.tss_server()](
                        tethra::ImageMounter& mounter, const MountInputs& inputs, tethra::RawProgress progress) {
    return mounter.mount_personalized_with_callback_rsd(rsd, tunnel, inputs.files.image, inputs.files.trust_cache,
                                                        inputs.files.build_manifest, inputs.chip_id, tss,
                                                        std::move(progress));
  };
  auto mounted = co_await ensure_mounted(provider, std::move(*mounter), std::move(mount), std::move(settings),
                                         std::move(reporter));
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  if (!*mounted) co_return std::unexpected(Error(std::move(mounted->error())));
  co_return Result<void>{};
}

}  // namespace trovia
