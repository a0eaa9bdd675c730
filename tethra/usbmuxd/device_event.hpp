#pragma once
// The daemon's Listen request and the events it sends afterwards on the same connection: one
// message per device that comes or goes. Decoding is pure; the connection feeds it messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tethra/base/result.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/usbmuxd/des.hpp"

namespace tethra::usbmuxd {

// A device the daemon now knows: at Listen, once for every device already there, and later for
// each one that arrives.
struct Attached {
  UsbmuxdDevice device;
  bool operator==(const Attached&) const = default;
};

// A device the daemon no longer knows. The message names only the daemon's number for it; the
// udid is filled in by a watch that saw the device attached (empty from the decoder alone).
struct Detached {
  std::uint32_t device_id = 0;
  std::optional<std::string> udid;
  bool operator==(const Detached&) const = default;
};

using DeviceEvent = std::variant<Attached, Detached>;

std::string describe(const DeviceEvent& event);

plist::Dictionary listen_request(std::string_view prog_name);

// The daemon's first answer to Listen: a Result whose Number is 0, or the refusal it names.
Result<void> listen_result(const plist::Dictionary& reply);

// One message of a listening connection. Empty for a message that carries nothing we act on
// ("Paired", types we do not know) and for an Attached device that cannot be reached (the warning
// logged by its conversion is the only trace, as for the device list); an error for a message
// that does not have the shape of its type.
Result<std::optional<DeviceEvent>> device_event_from_message(const plist::Dictionary& message);

}  // namespace tethra::usbmuxd
