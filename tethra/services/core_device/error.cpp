#include "tethra/services/core_device/error.hpp"

#include <fmt/format.h>

namespace tethra {

std::string CoreDeviceError::message() const {
  switch (kind) {
    case CoreDeviceErrorKind::DeviceError: return "device returned an error: " + text;
    case CoreDeviceErrorKind::MissingField: return "device response missing required field `" + text + "`";
    case CoreDeviceErrorKind::MalformedField:
      return "device response field `" + text + "` had an unexpected type or shape";
  }
  return {};
}

std::string CoreDeviceError::debug() const {
  switch (kind) {
    case CoreDeviceErrorKind::DeviceError: return fmt::format("DeviceError({:?})", text);
    case CoreDeviceErrorKind::MissingField: return fmt::format("MissingField({:?})", text);
    case CoreDeviceErrorKind::MalformedField: return fmt::format("MalformedField({:?})", text);
  }
  return {};
}

TethraError to_error(CoreDeviceError e) { return TethraError::with_detail(TethraError::Kind::CoreDevice, std::move(e)); }

}  // namespace tethra
