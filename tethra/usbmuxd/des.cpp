/*
 * Converts the daemon's device list from property-list values into UsbmuxdDevice records. It works
 * in two stages: the from_plist functions check the structure and copy the fields out, then
 * into_usbmuxd_dev interprets one entry and, for a network device, decodes its raw socket address.
 * The first stage is all or nothing for a reply, while the second fails for one entry alone, which
 * lets devices_from_reply drop that entry and keep the others.
 */
#include "tethra/usbmuxd/des.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "tethra/base/log.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr auto& logger = log::module<"tethra::usbmuxd">;

// Socket-address families as the phone's operating system numbers them.
constexpr std::uint8_t family_inet = 2;
constexpr std::uint8_t family_inet6 = 30;
// Lengths of the two socket-address forms that carry a length byte first.
constexpr std::uint8_t sockaddr_in_len = 16;
constexpr std::uint8_t sockaddr_in6_len = 28;

// Used for faults in the reply's structure; unusable address bytes are reported as
// unexpected_response instead.
TethraError malformed(std::string reason) { return TethraError::plist(std::move(reason)); }

// The address sits at offset 4 in both header forms, after two bytes of length and family and two
// of port. With 10 02 00 00 C0 A8 01 05 and eight more bytes the result is 192.168.1.5. The port
// and any bytes after the address are ignored.
Result<Connection> ipv4_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) {
    logger()->warn("IPv4 address is less than 16 bytes");
    return fail(TethraError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
  }
  asio::ip::address_v4::bytes_type raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = bytes[4 + i];
  return Connection::network(asio::ip::address_v4(raw));
}

// Here four bytes of flow information follow the port, so the 16 address bytes start at offset 8.
// All 28 bytes are required although only bytes 8 to 23 are read.
Result<Connection> ipv6_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 28) {
    logger()->warn("IPv6 address is less than 28 bytes");
    return fail(TethraError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
  }
  asio::ip::address_v6::bytes_type raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = bytes[8 + i];
  return Connection::network(asio::ip::address_v6(raw));
}

// An unrecognised family is a successful result, so the device stays in the list; family 0x11
// gives the text "Network 11".
Connection unknown_family(std::uint8_t family) { return Connection::unknown(fmt::format("Network {:02X}", unsigned{family})); }

Result<std::uint32_t> device_id_from(const plist::Dictionary& entry) {
  const auto id = entry.get_integer("DeviceID");
  if (!id) return fail(malformed("DeviceID missing or not an integer in device list entry"));
  const auto value = id->as_unsigned();
  // The range is checked before the narrowing cast, which would otherwise turn 4294967296 into
  // device 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(malformed("DeviceID out of the unsigned 32-bit range in device list entry"));
  }
  return static_cast<std::uint32_t>(*value);
}

Result<DevicePropertiesResponse> properties_from(const plist::Dictionary& entry) {
  const plist::Dictionary* props = entry.get_dictionary("Properties");
  if (props == nullptr) return fail(malformed("Properties missing or not a dictionary in device list entry"));
  DevicePropertiesResponse out;
  const std::string* type = props->get_string("ConnectionType");
  if (type == nullptr) return fail(malformed("ConnectionType missing or not a string in device properties"));
  out.connection_type = *type;
  // Plain get tells an absent key from one of the wrong type: absence is accepted here, since only
  // network devices need an address, but a value that is not data fails the entry.
  if (const plist::Value* address = props->get("NetworkAddress")) {
    const plist::Data* data = address->as<plist::Data>();
    if (data == nullptr) return fail(malformed("NetworkAddress is not data in device properties"));
    out.network_address = *data;
  }
  const std::string* serial = props->get_string("SerialNumber");
  if (serial == nullptr) return fail(malformed("SerialNumber missing or not a string in device properties"));
  out.serial_number = *serial;
  return out;
}

}  // namespace

std::string Connection::describe() const {
  switch (kind) {
    case Kind::Usb: return "Usb";
    case Kind::Network: return fmt::format("Network({})", ip.to_string());
    case Kind::Unknown: return fmt::format("Unknown({:?})", text);
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

Result<Connection> decode_network_address(std::span<const std::uint8_t> bytes) {
  // Covers the two bytes read below; the full length for each family is checked in ipv4_from and
  // ipv6_from.
  if (bytes.size() < 8) {
    logger()->warn("Device address bytes len < 8");
    return fail(TethraError::unexpected_response("network address too short, expected at least 8 bytes"));
  }
  // The address comes either with a length byte first and the family second, or with the family
  // first; both forms occur, depending on the system that recorded it.
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  // The four known first bytes, 2, 16, 28 and 30, are distinct, so the first byte alone tells the
  // two forms apart. 10 02 is a length followed by the IPv4 family, whereas 02 00 starts with the
  // family itself. In the length forms the second byte must agree: 10 1E is reported as "Network
  // 1E", not decoded as IPv6.
  switch (b0) {
    case family_inet: return ipv4_from(bytes);
    case sockaddr_in_len:
      if (b1 == family_inet) return ipv4_from(bytes);
      logger()->warn("Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", unsigned{family_inet}, unsigned{b1});
      return unknown_family(b1);
    case sockaddr_in6_len:
      if (b1 == family_inet6) return ipv6_from(bytes);
      logger()->warn("Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", unsigned{family_inet6}, unsigned{b1});
      return unknown_family(b1);
    case family_inet6: return ipv6_from(bytes);
    default:
      logger()->warn("Unknown IP address protocol: {:02X}", unsigned{b0});
      return unknown_family(b0);
  }
}

Result<DeviceListResponse> DeviceListResponse::from_plist(const plist::Value& value) {
  const plist::Dictionary* entry = value.as<plist::Dictionary>();
  if (entry == nullptr) return fail(malformed("device list entry is not a dictionary"));
  auto id = device_id_from(*entry);
  if (!id) return fail(std::move(id.error()));
  auto props = properties_from(*entry);
  if (!props) return fail(std::move(props.error()));
  return DeviceListResponse{*id, std::move(*props)};
}

// An empty array is a valid answer and gives an empty list.
Result<ListDevicesResponse> ListDevicesResponse::from_plist(const plist::Dictionary& reply) {
  const plist::Array* list = reply.get_array("DeviceList");
  if (list == nullptr) return fail(malformed("DeviceList missing or not an array in ListDevices response"));
  ListDevicesResponse out;
  out.device_list.reserve(list->size());
  for (const plist::Value& value : *list) {
    auto entry = DeviceListResponse::from_plist(value);
    if (!entry) return fail(std::move(entry.error()));
    out.device_list.push_back(std::move(*entry));
  }
  return out;
}

// The type is compared exactly, including case; any other string is kept as the text of an unknown
// connection. A network address on a USB entry is ignored.
Result<UsbmuxdDevice> DeviceListResponse::into_usbmuxd_dev() const {
  Connection connection;
  if (properties.connection_type == "USB") {
    connection = Connection::usb();
  } else if (properties.connection_type == "Network") {
    if (!properties.network_address) {
      logger()->warn("Device is network attached, but has no network info");
      return fail(TethraError::unexpected_response("network device missing NetworkAddress field"));
    }
    auto decoded = decode_network_address(*properties.network_address);
    if (!decoded) return fail(std::move(decoded.error()));
    connection = std::move(*decoded);
  } else {
    connection = Connection::unknown(properties.connection_type);
  }
  logger()->debug("Connection type of {}: {}", properties.serial_number, connection.describe());
  // The serial number becomes the udid, which make_provider passes on and get_pair_record later
  // sends as the PairRecordID.
  return UsbmuxdDevice{std::move(connection), properties.serial_number, device_id};
}

}  // namespace tethra::usbmuxd
