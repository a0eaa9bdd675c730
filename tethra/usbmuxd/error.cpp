#include "tethra/usbmuxd/error.hpp"

#include <fmt/format.h>

namespace tethra {

std::string UsbmuxdError::message() const {
  switch (kind) {
    case UsbmuxdErrorKind::ConnectionRefused: return "device refused connection";
    case UsbmuxdErrorKind::BadCommand: return "bad command";
    case UsbmuxdErrorKind::BadDevice: return "bad device";
    case UsbmuxdErrorKind::BadVersion: return "usb bad version";
    case UsbmuxdErrorKind::MissingField: return "request missing required field: " + text;
    case UsbmuxdErrorKind::UnexpectedFieldType: return "request field had an unexpected type: " + text;
    case UsbmuxdErrorKind::UnknownMessageType: return "unknown or unsupported MessageType: " + text;
  }
  return {};
}

std::string UsbmuxdError::debug() const {
  switch (kind) {
    case UsbmuxdErrorKind::ConnectionRefused: return "ConnectionRefused";
    case UsbmuxdErrorKind::BadCommand: return "BadCommand";
    case UsbmuxdErrorKind::BadDevice: return "BadDevice";
    case UsbmuxdErrorKind::BadVersion: return "BadVersion";
    case UsbmuxdErrorKind::MissingField: return fmt::format("MissingField({:?})", text);
    case UsbmuxdErrorKind::UnexpectedFieldType: return fmt::format("UnexpectedFieldType({:?})", text);
    case UsbmuxdErrorKind::UnknownMessageType: return fmt::format("UnknownMessageType({:?})", text);
  }
  return {};
}

std::optional<UsbmuxdError> UsbmuxdError::from_code(long long code) {
  switch (code) {
    case 1: return UsbmuxdError{UsbmuxdErrorKind::BadCommand, {}};
    case 2: return UsbmuxdError{UsbmuxdErrorKind::BadDevice, {}};
    case 3: return UsbmuxdError{UsbmuxdErrorKind::ConnectionRefused, {}};
    case 6: return UsbmuxdError{UsbmuxdErrorKind::BadVersion, {}};
    default: return std::nullopt;
  }
}

TethraError to_error(UsbmuxdError e) { return TethraError::with_detail(TethraError::Kind::Usbmuxd, std::move(e)); }

}  // namespace tethra
