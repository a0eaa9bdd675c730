#include "core/phones.hpp"

#include <algorithm>
#include <chrono>

#include <asio/this_coro.hpp>

#include "core/inventory.hpp"
#include "core/lowercase.hpp"
#include "core/wait_notice.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/provider.hpp"

namespace trovia {
namespace {

using tethra::usbmuxd::Connection;
using tethra::usbmuxd::UsbmuxdAddr;
using tethra::usbmuxd::UsbmuxdDevice;

constexpr std::uint16_t short_udid_length = 4;
constexpr auto list_wait_notice_delay = std::chrono::seconds(5);

asio::awaitable<tethra::Result<std::vector<UsbmuxdDevice>>> list_daemon_devices(const UsbmuxdAddr& addr) {
  auto connection = co_await addr.open_connection(0);
  if (!connection) co_return tethra::fail(std::move(connection.error()));
  co_return co_await connection->list_devices();
}

// A phone whose name cannot be read still gets a row: a failed read or a value that is not a
// string gives "iPhone " and the last four characters of the UDID, such as "iPhone 1A2B".
std::string phone_name(const tethra::Result<tethra::plist::Value>& value, std::string_view udid) {
  if (value) {
    if (const auto* name = value->as<std::string>()) return *name;
  }
  return "iPhone " + std::string(short_udid(udid));
}

// A failed read or a value that is not a boolean becomes Unknown, so Off means that the phone
// really said so.
DeveloperMode developer_mode_of(const tethra::Result<tethra::plist::Value>& value) {
  if (!value) return DeveloperMode::Unknown;
  const bool* on = value->as<bool>();
  if (on == nullptr) return DeveloperMode::Unknown;
  return *on ? DeveloperMode::On : DeveloperMode::Off;
}

}  // namespace

std::string_view connection_word(ConnectionKind kind) { return kind == ConnectionKind::Wifi ? "wifi" : "usb"; }

std::string_view developer_mode_word(DeveloperMode mode) {
  switch (mode) {
    case DeveloperMode::On: return "on";
    case DeveloperMode::Off: return "off";
    case DeveloperMode::Unknown: break;
  }
  return "unknown";
}


// The result is a view into the argument and must not outlive it. A UDID of four characters or
// fewer comes back whole, which also keeps the subtraction from wrapping.
std::string_view short_udid(std::string_view udid) {
  if (udid.size() <= short_udid_length) return udid;
  return udid.substr(udid.size() - short_udid_length);
}

// Asks first without a session, which needs no pairing file, and on any error asks again on the
// same connection inside a paired session. If both attempts fail, the caller sees the error of the
// second.
asio::awaitable<tethra::Result<tethra::plist::Value>> lockdown_value(tethra::TethraProvider& provider, std::string key,
                                                                     std::optional<std::string> domain) {
  auto client = co_await tethra::lockdown::LockdownClient::connect(provider);
  if (!client) co_return tethra::fail(std::move(client.error()));
  // Key and domain are copied here because the second attempt may still need them.
  auto clear = co_await client->get_value(key, domain);
  if (clear) co_return clear;

  auto pairing_file = co_await provider.get_pairing_file();
  if (!pairing_file) co_return tethra::fail(std::move(pairing_file.error()));
  auto session = co_await client->start_session(*pairing_file);
  if (!session) co_return tethra::fail(std::move(session.error()));
  co_return co_await client->get_value(std::move(key), std::move(domain));
}

asio::awaitable<std::vector<Phone>> phones_from(const std::vector<UsbmuxdDevice>& devices,
                                                const ProviderFor& provider_for, Reporter reporter) {
  std::vector<Phone> phones;
  for (const UsbmuxdDevice& device : devices) {
    const auto kind = device.connection_type.kind;
    if (kind == Connection::Kind::Unknown) continue;
    const bool usb = kind == Connection::Kind::Usb;
    auto known = std::find_if(phones.begin(), phones.end(), [&](const Phone& p) { return p.udid == device.udid; });
    if (known != phones.end()) {
      if (usb) known->connection = ConnectionKind::Usb;
      continue;
    }

    auto provider = provider_for(device);
    // The list has no time limit, since a phone that answers late is still listed; a person at a
    // terminal learns which phone holds it up.
    WaitNotice notice(co_await asio::this_coro::executor, "Waiting for the iPhone " + device.udid + " to answer...",
                      list_wait_notice_delay, reporter);
    const auto name = co_await lockdown_value(*provider, "DeviceName", std::nullopt);
    const auto mode = co_await lockdown_value(*provider, "DeveloperModeStatus", "com.apple.security.mac.amfi");
    phones.push_back(Phone{device.udid, phone_name(name, device.udid), usb ? ConnectionKind::Usb : ConnectionKind::Wifi,
                           developer_mode_of(mode)});
  }
  co_return phones;
}

void sort_for_display(std::vector<Phone>& phones) {
  std::vector<std::pair<std::string, Phone>> keyed;
  keyed.reserve(phones.size());
  // The key is computed once per phone instead of in every comparison. It is a finished string of
  // its own before the phone is moved into the pair.
  for (auto& phone : phones) keyed.emplace_back(to_lower_unicode(phone.name), std::move(phone));
  // std::string compares as unsigned bytes through char_traits, which is UTF-8 code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  phones.clear();
  for (auto& [key, phone] : keyed) phones.push_back(std::move(phone));
}

// A USB entry wins wherever it stands in the list and ends the search; failing that, the first
// other match is used. The UDID must match exactly, including case.
std::optional<UsbmuxdDevice> choose_device(const std::vector<UsbmuxdDevice>& devices, std::string_view udid) {
  std::optional<UsbmuxdDevice> chosen;
  for (const UsbmuxdDevice& device : devices) {
    if (device.udid != udid) continue;
    if (device.connection_type.kind == Connection::Kind::Usb) return device;
    if (!chosen) chosen = device;
  }
  return chosen;
}

asio::awaitable<Result<std::vector<Phone>>> phones(Settings settings, Reporter reporter) {
  auto addr = UsbmuxdAddr::from_setting(settings.usbmuxd_address);
  if (!addr) co_return std::unexpected(Error(std::move(addr.error())));
  auto devices = co_await list_daemon_devices(*addr);
  if (!devices) co_return std::unexpected(Error(std::move(devices.error())));

  auto list = co_await phones_from(*devices, [&](const UsbmuxdDevice& device) {
    return std::make_unique<tethra::usbmuxd::UsbmuxdProvider>(
        tethra::usbmuxd::make_provider(device, *addr, std::string(client_label)));
  }, std::move(reporter));
  sort_for_display(list);
  co_return list;
}

asio::awaitable<Result<std::unique_ptr<tethra::TethraProvider>>> provider(std::string udid, Settings settings) {
  auto addr = UsbmuxdAddr::from_setting(settings.usbmuxd_address);
  if (!addr) co_return std::unexpected(Error(std::move(addr.error())));
  auto devices = co_await list_daemon_devices(*addr);
  if (!devices) co_return std::unexpected(Error(std::move(devices.error())));

  const auto device = choose_device(*devices, udid);
  if (!device) co_return std::unexpected(Error::unreachable(udid));
  co_return std::make_unique<tethra::usbmuxd::UsbmuxdProvider>(
      tethra::usbmuxd::make_provider(*device, *addr, std::string(client_label)));
}

}  // namespace trovia
