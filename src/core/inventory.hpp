#pragma once
// The steps of the phone inventory and of the choice of one phone, apart from the daemon
// connection, so that they can be driven with any provider.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/phones.hpp"
#include "core/reporter.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/base/result.hpp"
#include "tethra/usbmuxd/des.hpp"

namespace trovia {

// The label every provider of the tool carries to the phone.
inline constexpr std::string_view client_label = "trovia";

// The tail of a UDID that names a phone whose own name cannot be read.
std::string_view short_udid(std::string_view udid);

// One lockdown value over a connection of its own: in the clear first, inside a TLS session only
// when the phone refuses it in the clear.
asio::awaitable<tethra::Result<tethra::plist::Value>> lockdown_value(tethra::TethraProvider& provider, std::string key,
                                                                     std::optional<std::string> domain);

using ProviderFor = std::function<std::unique_ptr<tethra::TethraProvider>(const tethra::usbmuxd::UsbmuxdDevice&)>;

// One Phone per reachable UDID, in the daemon's order; a phone seen over USB is listed as USB.
asio::awaitable<std::vector<Phone>> phones_from(const std::vector<tethra::usbmuxd::UsbmuxdDevice>& devices,
                                                const ProviderFor& provider_for, Reporter reporter = {});

// Stable, by the lower-cased name compared as UTF-8 bytes.
void sort_for_display(std::vector<Phone>& phones);

// The entry for exactly this UDID, a USB one before any other.
std::optional<tethra::usbmuxd::UsbmuxdDevice> choose_device(const std::vector<tethra::usbmuxd::UsbmuxdDevice>& devices,
                                                            std::string_view udid);

}  // namespace trovia
