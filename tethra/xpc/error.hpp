#pragma once
// The RemoteXPC layer's errors: HTTP/2 framing and the XPC wire format, carried by
// TethraError::Kind::Xpc.
#include <cstdint>
#include <string>

#include "tethra/base/errors.hpp"

namespace tethra {

enum class XpcErrorKind {
  UnknownFrame,           // value: the frame type
  UnknownHttpSetting,     // value: the setting identifier
  UninitializedStreamId,
  UnknownXpcType,         // value: the type code as read
  MalformedXpc,
  InvalidXpcMagic,
  UnexpectedXpcVersion,
  InvalidCString,
  HttpStreamReset,
  HttpGoAway,             // text: what the peer said
};

struct XpcError {
  XpcErrorKind kind;
  std::uint64_t value = 0;
  std::string text;
  std::string message() const;
  std::string debug() const;
};

TethraError to_error(XpcError e);

}  // namespace tethra
