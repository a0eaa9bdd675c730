#include "core/doctor.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_dir.hpp"
#include "core/blocking.hpp"
#include "core/classic_tools.hpp"
#include "core/developer_files.hpp"
#include "core/developer_tools.hpp"
#include "core/inventory.hpp"
#include "core/ios_version.hpp"
#include "core/tunnel_path.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/simulate_location.hpp"
#include "tethra/tss/tss.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/provider.hpp"

namespace trovia::doctor {

struct Probe {
  Facts facts;
  Settings settings;
  std::optional<tethra::usbmuxd::UsbmuxdAddr> addr;
  std::vector<tethra::usbmuxd::UsbmuxdDevice> devices;
  std::unique_ptr<tethra::TethraProvider> provider;
  std::optional<tethra::PairingFile> pairing;
  std::optional<tethra::CoreDeviceProxy> proxy;
  // The way in that the version gives, once the version step has run.
  LocationPath path = LocationPath::Tunnel;
};

namespace {

namespace fs = std::filesystem;
using tethra::usbmuxd::UsbmuxdAddr;

constexpr std::string_view amfi_domain = "com.apple.security.mac.amfi";

// Success is marked by the empty advice alone; the detail may be empty in either case.
Outcome ok(std::string detail = {}) { return Outcome{std::move(detail), std::nullopt}; }
Outcome fails(std::string detail, std::string advice) { return Outcome{std::move(detail), std::move(advice)}; }

// The fixed sentence of a device error that a person can fix by hand.
std::string sentence_for(tethra::TethraError::Kind kind) { return Error(tethra::TethraError(kind)).display(); }

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, ", ")); }

std::string trust_advice() { return sentence_for(tethra::TethraError::Kind::InvalidHostID); }

}  // namespace

std::string unreachable_daemon_advice(bool on_macos) {
  return fmt::format("{}, or set {} to the address it listens on (UNIX:/path or host:port).",
                     on_macos ? "macOS runs usbmuxd itself: reconnect the phone" : "Start usbmuxd",
                     UsbmuxdAddr::env_variable);
}

namespace {

asio::awaitable<Result<Outcome>> check_daemon(std::shared_ptr<Probe> probe) {
  auto addr = UsbmuxdAddr::from_setting(probe->settings.usbmuxd_address);
  if (!addr) {
    co_return fails({}, fmt::format("Set {} to UNIX:/path or host:port, or unset it.", UsbmuxdAddr::env_variable));
  }
  probe->addr = *addr;
  const auto where = tethra::usbmuxd::address_text(*addr);
  auto connection = co_await addr->open_connection(0);
  if (!connection) {
#if defined(__APPLE__)
    co_return fails(where, unreachable_daemon_advice(true));
#else
    co_return fails(where, unreachable_daemon_advice(false));
#endif
  }
  auto devices = co_await connection->list_devices();
  if (!devices) co_return fails(where, "Restart usbmuxd: it did not answer with its list of phones.");
  probe->devices = std::move(*devices);
  co_return ok(where);
}

asio::awaitable<Result<Outcome>> check_listed(std::shared_ptr<Probe> probe) {
  using Kind = tethra::usbmuxd::Connection::Kind;
  auto& connections = probe->facts.connections;
  for (const auto& device : probe->devices) {
    if (device.udid != probe->facts.udid || device.connection_type.kind == Kind::Unknown) continue;
    const auto kind = device.connection_type.kind == Kind::Usb ? ConnectionKind::Usb : ConnectionKind::Wifi;
    if (std::ranges::find(connections, kind) == connections.end()) connections.push_back(kind);
  }
  std::ranges::sort(connections);  // USB first, as the route is chosen
  const auto device = choose_device(probe->devices, probe->facts.udid);
  if (!device || connections.empty()) co_return fails({}, Error::unreachable(probe->facts.udid).display());
  probe->provider = std::make_unique<tethra::usbmuxd::UsbmuxdProvider>(
      tethra::usbmuxd::make_provider(*device, *probe->addr, std::string(client_label)));
  std::vector<std::string> words;
  for (auto kind : connections) words.emplace_back(connection_word(kind));
  co_return ok(joined(words));
}

asio::awaitable<Result<Outcome>> check_pairing_record(std::shared_ptr<Probe> probe) {
  auto pairing = co_await probe->provider->get_pairing_file();
  // Whatever made the read fail, the person gets the advice to plug in and tap Trust; the error
  // itself is not shown.
  if (!pairing) co_return fails({}, trust_advice());
  probe->pairing = std::move(*pairing);
  co_return ok();
}

// A failed lookup and a value that is no string both give nothing, so an unreadable name or model
// leaves its fact empty without failing the step.
std::optional<std::string> text_value(const tethra::Result<tethra::plist::Value>& value) {
  if (!value) return std::nullopt;
  if (const auto* text = value->as<std::string>()) return *text;
  return std::nullopt;
}

asio::awaitable<Result<Outcome>> check_session(std::shared_ptr<Probe> probe) {
  auto client = co_await tethra::lockdown::LockdownClient::connect(*probe->provider);
  if (!client) co_return std::unexpected(Error(std::move(client.error())));
  Facts& facts = probe->facts;
  // The name and the model are asked for before the session starts, so the report can have them
  // even when the session is refused.
  facts.name = text_value(co_await client->get_value("DeviceName", std::nullopt));
  facts.product_type = text_value(co_await client->get_value("ProductType", std::nullopt));
  auto session = co_await client->start_session(*probe->pairing);
  // The version is read in the clear on the way in: known even when the session is refused.
  facts.ios_version = client->product_version();
  if (!session) co_return std::unexpected(Error(std::move(session.error())));
  auto mode = co_await client->get_value("DeveloperModeStatus", std::string(amfi_domain));
  // A locked phone ends the step. Any other failure to read the mode leaves it Unknown, as does a
  // value that is no boolean, and the step still succeeds.
  if (!mode && mode.error() == tethra::TethraError::Kind::DeviceLocked) {
    co_return std::unexpected(Error(std::move(mode.error())));
  }
  if (mode) {
    if (const bool* on = mode->as<bool>()) facts.developer_mode = *on ? DeveloperMode::On : DeveloperMode::Off;
  }
  co_return ok(facts.name.value_or(""));
}

asio::awaitable<Result<Outcome>> check_version(std::shared_ptr<Probe> probe) {
  const auto& version = probe->facts.ios_version;
  auto path = location_path(version);
  if (!path) co_return fails(version.value_or(""), path.error().display());
  // The later steps branch on this. When the version is refused, the line above returns first and
  // the path keeps its default, Tunnel.
  probe->path = *path;
  if (*path == LocationPath::Classic) co_return ok(*version + ", classic developer disk image, no tunnel");
  co_return ok(version.value_or("unknown"));
}

// Doesn't contact the phone: it judges the fact that the session step stored.
asio::awaitable<Result<Outcome>> check_developer_mode(std::shared_ptr<Probe> probe) {
  switch (probe->facts.developer_mode) {
    case DeveloperMode::On: co_return ok("on");
    case DeveloperMode::Off:
      co_return fails("off", sentence_for(tethra::TethraError::Kind::DeveloperModeNotEnabled));
    case DeveloperMode::Unknown: break;
  }
  // A phone that does not say leaves it to the later steps: the location service is listed only
  // with Developer Mode on.
  co_return ok("unknown");
}

// Gives one name per entry, so the count matches the list: a personalized image and an entry
// without a readable type give "Personalized", "unknown".
std::vector<std::string> image_kinds(const tethra::plist::Array& entries) {
  std::vector<std::string> kinds;
  for (const auto& entry : entries) {
    const auto* dictionary = entry.as<tethra::plist::Dictionary>();
    const std::string* type = dictionary ? dictionary->get_string("DiskImageType") : nullptr;
    kinds.push_back(type ? *type : "unknown");
  }
  return kinds;
}


constexpr std::string_view load_tools_advice =
    "Unlock the iPhone and run any location command once: it loads the developer tools.";

// Phones before iOS 17 answer for their one image kind, "Developer", by name.
asio::awaitable<Result<Outcome>> check_classic_image(tethra::ImageMounter mounter, Facts& facts) {
  auto mounted = co_await mounter.lookup_image("Developer");
  if (!mounted) co_return std::unexpected(Error(std::move(mounted.error())));
  // An empty list says that the phone was asked and has no image; the fact stays unset when the
  // lookup failed.
  facts.mounted_images = *mounted ? std::vector<std::string>{"Developer"} : std::vector<std::string>{};
  if (*mounted) co_return ok("Developer");
  co_return fails("none", std::string(load_tools_advice));
}

asio::awaitable<Result<Outcome>> check_image(std::shared_ptr<Probe> probe) {
  auto mounter = co_await tethra::ImageMounter::connect(*probe->provider);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  if (probe->path == LocationPath::Classic) co_return co_await check_classic_image(std::move(*mounter), probe->facts);
  auto entries = co_await mounter->copy_devices();
  if (!entries) co_return std::unexpected(Error(std::move(entries.error())));
  // Stored before the verdict, so the facts show what is mounted even when the step fails.
  probe->facts.mounted_images = image_kinds(*entries);
  const auto& kinds = *probe->facts.mounted_images;
  if (has_developer_tools(*entries)) co_return ok(joined(kinds));
  // A list with just "Developer" in it fails with the detail "Developer"; an empty list fails with
  // "none".
  co_return fails(kinds.empty() ? "none" : joined(kinds), std::string(load_tools_advice));
}

struct CacheState {
  fs::path folder;
  std::vector<std::string> missing;
  std::string names;  // every file the folder should hold
};

template <std::size_t N>
CacheState cache_state(fs::path folder, const std::array<std::string_view, N>& names) {
  CacheState s{std::move(folder), {}, fmt::format("{}", fmt::join(names, ", "))};
  for (auto name : names) {
    if (!is_cached(s.folder / name)) s.missing.emplace_back(name);
  }
  return s;
}

// The folder a location command would take first. The doctor asks the download location nothing:
// it passes over only the folders that the location refused a command before, as the command does.
CacheState classic_cache_state(const fs::path& root, IosVersion version, const std::string& base_url) {
  for (unsigned absent = 0;; ++absent) {
    const auto folder = classic_folder(version, absent);
    if (!folder) break;
    if (!passed_over(root / *folder, base_url)) return cache_state(root / *folder, classic_file_names);
  }
  return cache_state(root / *classic_folder(version, 0), classic_file_names);
}

asio::awaitable<Result<Outcome>> check_files(std::shared_ptr<Probe> probe) {
  const auto version = parse_ios_version(probe->facts.ios_version.value_or(""));
  const bool classic = probe->path == LocationPath::Classic && version;
  auto state = co_await run_blocking([classic, version, &probe]() -> Result<CacheState> {
    const fs::path root = app_dir_as_found() / developer_files_folder;
    if (classic) return classic_cache_state(root, *version, probe->settings.classic_files_url);
    return cache_state(root, developer_file_names);
  });
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (state->missing.empty()) co_return ok(state->folder.string());
  co_return fails(fmt::format("missing {}", joined(state->missing)),
                  fmt::format("Run any location command where the internet is reachable, or copy {} into {}.",
                              state->names, state->folder.string()));
}

// The phone's identifiers against the cached manifest: what a ticket request would pick, without
// asking the signing server or the download location anything.
asio::awaitable<Result<Outcome>> check_build(std::shared_ptr<Probe> probe) {
  if (probe->path == LocationPath::Classic) co_return ok("not needed: the classic image has no build manifest");
  auto mounter = co_await tethra::ImageMounter::connect(*probe->provider);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto identifiers = co_await mounter->query_personalization_identifiers();
  if (!identifiers) co_return std::unexpected(Error(std::move(identifiers.error())));
  auto phone = tethra::tss::board_and_chip(*identifiers);
  if (!phone) co_return std::unexpected(Error(std::move(phone.error())));
  struct Cached {
    fs::path folder;
    std::vector<std::uint8_t> manifest;
  };
  auto cached = co_await run_blocking([]() -> Result<Cached> {
    Cached c{app_dir_as_found() / developer_files_folder, {}};
    std::ifstream in(c.folder / developer_file_names[2], std::ios::binary);
    c.manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
  });
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  const auto detail = board_and_chip_text(*phone);
  if (manifest_covers(cached->manifest, *phone)) co_return ok(detail);
  co_return fails(detail, uncovered_advice(cached->folder));
}

asio::awaitable<Result<Outcome>> check_tunnel(std::shared_ptr<Probe> probe) {
  if (probe->path == LocationPath::Classic) co_return ok("not needed: lockdown starts the location service");
  auto proxy = co_await connect_core_device_proxy(*probe->provider);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  probe->proxy.emplace(std::move(*proxy));
  co_return ok();
}

// Starting the service and closing it again sends no location: the phone's position stays as it is.
asio::awaitable<Result<Outcome>> check_classic_service(std::shared_ptr<Probe> probe) {
  // Connecting is the test itself: a failure of whatever kind becomes the advice below, without
  // the error's own text.
  auto service = co_await tethra::SimulateLocation::connect(*probe->provider);
  if (!service) {
    co_return fails({}, "Restart the iPhone, unlock it, and run any location command once: it loads the developer "
                        "tools again.");
  }
  auto closed = co_await service->close();
  if (!closed) co_return std::unexpected(Error(std::move(closed.error())));
  co_return ok(std::string(tethra::simulate_location_service));
}

asio::awaitable<Result<Outcome>> check_services(std::shared_ptr<Probe> probe) {
  if (probe->path == LocationPath::Classic) co_return co_await check_classic_service(std::move(probe));
  auto opened = open_software_tunnel(std::move(*probe->proxy), co_await asio::this_coro::executor);
  probe->proxy.reset();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto table = co_await read_service_table(*opened);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (table->services.contains(std::string(tethra::core_device::location_service))) co_return ok();
  co_return fails({}, "Restart the iPhone, unlock it, and run any location command once: it loads the developer "
                      "tools again.");
}

using enum StepId;
constexpr std::array<StepId, 0> no_needs{};
constexpr std::array needs_daemon{Daemon};
constexpr std::array needs_listed{Listed};
constexpr std::array needs_pairing{PairingRecord};
constexpr std::array needs_session{Session};
constexpr std::array needs_version{Version};
constexpr std::array needs_session_and_version{Session, Version};
constexpr std::array needs_session_version_and_files{Session, Version, Files};
// The files step is absent: an image that is already mounted can serve even when the cache is
// empty. An unknown Developer Mode counts as success and doesn't hold this step back.
constexpr std::array needs_tunnel_and_tools{Tunnel, Image, DeveloperMode};

// Which image and which files a phone needs depends on the way in that its version gives, so the
// steps about them build on the version step.
constexpr std::array<Step, 11> table{{
    {Daemon, "daemon", "usbmuxd daemon reachable", no_needs, check_daemon},
    {Listed, "listed", "phone listed", needs_daemon, check_listed},
    {PairingRecord, "pairing_record", "pairing record readable", needs_listed, check_pairing_record},
    {Session, "lockdown_session", "lockdown session starts", needs_pairing, check_session},
    {Version, "ios_version", "iOS version", needs_session, check_version},
    {DeveloperMode, "developer_mode", "Developer Mode", needs_session, check_developer_mode},
    {Image, "developer_disk_image", "developer disk image mounted", needs_session_and_version, check_image},
    {Files, "developer_files", "developer files in the cache", needs_version, check_files},
    {Build, "image_build", "the cached image has a build for this iPhone", needs_session_version_and_files,
     check_build},
    {Tunnel, "tunnel", "tunnel handshake", needs_session_and_version, check_tunnel},
    {Services, "location_service", "location service listed", needs_tunnel_and_tools, check_services},
}};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const Step> steps() { return table; }

std::shared_ptr<Probe> start(std::string udid, Settings settings) {
  auto probe = std::make_shared<Probe>();
  probe->facts.udid = std::move(udid);
  probe->settings = std::move(settings);
  return probe;
}

// Returns a copy, which later steps don't change.
Facts facts_of(const Probe& probe) { return probe.facts; }

}  // namespace trovia::doctor
