#pragma once
// The records of the daemon's device list, and their conversion into devices we can reach.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"

namespace tethra::usbmuxd {

// How the daemon reaches a device.
struct Connection {
  enum class Kind { Usb, Network, Unknown };

  Kind kind = Kind::Unknown;
  asio::ip::address ip;  // Network
  std::string text;      // Unknown: the daemon's own type, or "Network " and a family byte

  static Connection usb() { return {Kind::Usb, {}, {}}; }
  static Connection network(asio::ip::address ip) { return {Kind::Network, ip, {}}; }
  static Connection unknown(std::string text) { return {Kind::Unknown, {}, std::move(text)}; }

  std::string describe() const;
  bool operator==(const Connection&) const = default;
};

struct UsbmuxdDevice {
  Connection connection_type;
  std::string udid;
  std::uint32_t device_id = 0;
  bool operator==(const UsbmuxdDevice&) const = default;
};

struct DevicePropertiesResponse {
  std::string connection_type;                    // "ConnectionType"
  std::optional<plist::Data> network_address;     // "NetworkAddress"
  std::string serial_number;                      // "SerialNumber"
};

struct DeviceListResponse {
  std::uint32_t device_id = 0;                    // "DeviceID"
  DevicePropertiesResponse properties;            // "Properties"

  static Result<DeviceListResponse> from_plist(const plist::Value& value);
  Result<UsbmuxdDevice> into_usbmuxd_dev() const;
};

struct ListDevicesResponse {
  std::vector<DeviceListResponse> device_list;    // "DeviceList"

  // Strict: a missing required key or a value of another type anywhere fails the whole reply.
  static Result<ListDevicesResponse> from_plist(const plist::Dictionary& reply);
};

// The socket address of a network-attached device, as the daemon passes it on from the operating
// system; warns before each failure and each unknown family.
Result<Connection> decode_network_address(std::span<const std::uint8_t> bytes);

}  // namespace tethra::usbmuxd
