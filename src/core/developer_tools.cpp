/*
 * Gets the personalized developer disk image mounted on a phone, by two routes that share one
 * routine. The routine reads the list of mounted images, stops when a personalized one is there,
 * and otherwise gathers the files and the chip identifier and runs the mount step that the route
 * passed in. The lockdown route reports a failed mount as false, unless the phone is locked, so
 * that the route through the service table can still be tried; there a failed mount is an error.
 */
#include "core/developer_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "core/developer_files.hpp"
#include "core/progress_line.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/xpc/rsd.hpp"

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

void announce_loaded() {
  clear_status_line();
  std::fputs("Loaded the developer tools on the iPhone.\n", stderr);
}

namespace {



// The files and the chip identifier, the inputs of a mount.
struct MountInputs {
  DeveloperFiles files;
  std::uint64_t chip_id = 0;
};

// The files come first: when they can't be loaded, no lockdown session is opened for the chip
// identifier.
asio::awaitable<Result<MountInputs>> mount_inputs(tethra::TethraProvider& provider) {
  auto files = co_await load_developer_files();
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto chip_id = co_await unique_chip_id(provider);
  if (!chip_id) co_return std::unexpected(std::move(chip_id.error()));
  co_return MountInputs{std::move(*files), *chip_id};
}

// The two ways to the image mounter, through lockdown before the tunnel exists and through the
// service table once it does, differ only in how the mounter mounts.
using MountStep =
    std::function<asio::awaitable<tethra::Result<void>>(tethra::ImageMounter&, const MountInputs&, tethra::RawProgress)>;

// Checks the mounted images and mounts the tools when they are missing. A failure before the
// mount is the outer error; the mount's own result comes back as it is, since each route decides
// what a failed mount means for the session.
asio::awaitable<Result<tethra::Result<void>>> ensure_mounted(tethra::TethraProvider& provider,
                                                             tethra::ImageMounter mounter, MountStep mount) {
  auto entries = co_await mounter.copy_devices();
  if (!entries) co_return std::unexpected(Error(std::move(entries.error())));
  // An inner success without an announcement: the tools were there already, so no file is loaded
  // and nothing is printed.
  if (has_developer_tools(*entries)) co_return tethra::Result<void>{};

  auto inputs = co_await mount_inputs(provider);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // The phone's own manifest or Apple's signing server gives the ticket before the upload starts.
  ProgressLine line("Uploading the image");
  line.show("Asking for the image's ticket");
  // `mounter`, `inputs` and `line` live in this coroutine until the mount has been awaited, which
  // is why the step and its callback may take them by reference.
  auto mounted = co_await mount(mounter, *inputs, upload_progress(line));
  // Finished on success and failure alike, before anything else is printed.
  line.finish();
  if (mounted) announce_loaded();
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
                                                                tethra::ImageMounter mounter) {
  MountStep mount = [&provider](tethra::ImageMounter& mounter, const MountInputs& inputs,
                                tethra::RawProgress progress) {
    return mounter.mount_personalized_with_callback(provider, inputs.files.image, inputs.files.trust_cache,
                                                    inputs.files.build_manifest, inputs.chip_id, std::move(progress));
  };
  auto mounted = co_await ensure_mounted(provider, std::move(mounter), std::move(mount));
  // Failures before the mount, such as files that can't be loaded, end this route with an error;
  // they don't become false.
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  co_return lockdown_mount_outcome(std::move(*mounted));
}

asio::awaitable<Result<void>> load_developer_tools_via_rsd(tethra::TethraProvider& provider,
                                                           const tethra::RsdHandshake& rsd,
                                                           tethra::TunnelHandle tunnel) {
  auto mounter = co_await tethra::ImageMounter::connect_rsd(rsd, tunnel);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  // `rsd` is captured by reference and `tunnel` by value; the reference holds because the mount is
  // awaited before this function returns.
  MountStep mount = [&rsd, tunnel](tethra::ImageMounter& mounter, const MountInputs& inputs,
                                   tethra::RawProgress progress) {
    return mounter.mount_personalized_with_callback_rsd(rsd, tunnel, inputs.files.image, inputs.files.trust_cache,
                                                        inputs.files.build_manifest, inputs.chip_id,
                                                        std::move(progress));
  };
  auto mounted = co_await ensure_mounted(provider, std::move(*mounter), std::move(mount));
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  // The second layer is the mount's own result. No further route follows this one, so its failure
  // is passed on as an error.
  if (!*mounted) co_return std::unexpected(Error(std::move(mounted->error())));
  co_return Result<void>{};
}

}  // namespace trovia
