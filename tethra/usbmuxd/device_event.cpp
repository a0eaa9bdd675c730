#include "tethra/usbmuxd/device_event.hpp"

#include <limits>

#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/error.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr auto& logger = log::module<"tethra::usbmuxd">;

Result<std::optional<DeviceEvent>> attached_from(const plist::Dictionary& message) {
  // An Attached message has the shape of a device-list entry.
  auto entry = DeviceListResponse::from_plist(plist::Value(message));
  if (!entry) return fail(std::move(entry.error()));
  auto device = entry->into_usbmuxd_dev();
  if (!device) return std::optional<DeviceEvent>{};
  return std::optional<DeviceEvent>{Attached{std::move(*device)}};
}

Result<std::optional<DeviceEvent>> detached_from(const plist::Dictionary& message) {
  const auto id = message.get_integer("DeviceID");
  const auto value = id ? id->as_unsigned() : std::nullopt;
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(TethraError::plist("DeviceID missing or not an unsigned 32-bit integer in Detached event"));
  }
  return std::optional<DeviceEvent>{Detached{static_cast<std::uint32_t>(*value), std::nullopt}};
}

}  // namespace

std::string describe(const DeviceEvent& event) {
  if (const auto* attached = std::get_if<Attached>(&event)) {
    return fmt::format("Attached({} as {}, {})", attached->device.udid, attached->device.device_id,
                       attached->device.connection_type.describe());
  }
  const auto& detached = std::get<Detached>(event);
  return fmt::format("Detached({}{})", detached.device_id, detached.udid ? ", " + *detached.udid : std::string());
}

plist::Dictionary listen_request(std::string_view prog_name) {
  return plist::Dictionary{
      {"MessageType", "Listen"},
      {"ClientVersionString", "tethra-lib"},
      {"ProgName", prog_name},
      {"kLibUSBMuxVersion", 3},
  };
}

Result<void> listen_result(const plist::Dictionary& reply) { return result_of_request(reply, "Listen"); }

Result<std::optional<DeviceEvent>> device_event_from_message(const plist::Dictionary& message) {
  const std::string* type = message.get_string("MessageType");
  if (type == nullptr) return fail(TethraError::plist("MessageType missing or not a string in usbmuxd event"));
  if (*type == "Attached") return attached_from(message);
  if (*type == "Detached") return detached_from(message);
  // "Paired" tells that a device was trusted, which changes nothing that we hold.
  logger()->debug("Ignoring the usbmuxd event {:?}", *type);
  return std::optional<DeviceEvent>{};
}

}  // namespace tethra::usbmuxd
