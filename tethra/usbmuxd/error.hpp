#pragma once
// The daemon's refusals and the faults of its replies, carried by TethraError::Kind::Usbmuxd.
#include <optional>
#include <string>

#include "tethra/base/errors.hpp"

namespace tethra {

enum class UsbmuxdErrorKind {
  ConnectionRefused,
  BadCommand,
  BadDevice,
  BadVersion,
  MissingField,
  UnexpectedFieldType,
  UnknownMessageType,
};

struct UsbmuxdError {
  UsbmuxdErrorKind kind;
  std::string text;  // MissingField, UnexpectedFieldType, UnknownMessageType
  std::string message() const;
  std::string debug() const;
  // The daemon's numeric result codes 1, 2, 3 and 6; anything else has no kind.
  static std::optional<UsbmuxdError> from_code(long long code);
};

TethraError to_error(UsbmuxdError e);

}  // namespace tethra
