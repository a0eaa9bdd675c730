#pragma once
// Errors of a CoreDevice action invocation, carried by TethraError::Kind::CoreDevice.
#include <string>

#include "tethra/base/errors.hpp"

namespace tethra {

enum class CoreDeviceErrorKind {
  DeviceError,     // text: the debug form of the phone's error value
  MissingField,    // text: the field name
  MalformedField,  // text: the field name
};

struct CoreDeviceError {
  CoreDeviceErrorKind kind;
  std::string text;
  std::string message() const;
  std::string debug() const;
};

TethraError to_error(CoreDeviceError e);

}  // namespace tethra
