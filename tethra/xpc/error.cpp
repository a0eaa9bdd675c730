#include "tethra/xpc/error.hpp"

#include <fmt/format.h>

namespace tethra {

std::string XpcError::message() const {
  using K = XpcErrorKind;
  switch (kind) {
    case K::UnknownFrame: return fmt::format("unknown http frame type: {}", value);
    case K::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", value);
    case K::UninitializedStreamId: return "uninitialized stream ID";
    case K::UnknownXpcType: return fmt::format("unknown XPC type: {}", value);
    case K::MalformedXpc: return "malformed XPC message";
    case K::InvalidXpcMagic: return "invalid XPC magic";
    case K::UnexpectedXpcVersion: return "unexpected XPC version";
    case K::InvalidCString: return "invalid C string";
    case K::HttpStreamReset: return "stream reset";
    case K::HttpGoAway: return "go away packet received: " + text;
  }
  return {};
}

std::string XpcError::debug() const {
  using K = XpcErrorKind;
  switch (kind) {
    case K::UnknownFrame: return fmt::format("UnknownFrame({})", value);
    case K::UnknownHttpSetting: return fmt::format("UnknownHttpSetting({})", value);
    case K::UninitializedStreamId: return "UninitializedStreamId";
    case K::UnknownXpcType: return fmt::format("UnknownXpcType({})", value);
    case K::MalformedXpc: return "MalformedXpc";
    case K::InvalidXpcMagic: return "InvalidXpcMagic";
    case K::UnexpectedXpcVersion: return "UnexpectedXpcVersion";
    case K::InvalidCString: return "InvalidCString";
    case K::HttpStreamReset: return "HttpStreamReset";
    case K::HttpGoAway: return fmt::format("HttpGoAway({:?})", text);
  }
  return {};
}

TethraError to_error(XpcError e) { return TethraError::with_detail(TethraError::Kind::Xpc, std::move(e)); }

}  // namespace tethra
