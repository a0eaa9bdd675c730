/*
 * Turns error values into text, and result codes and reply texts into error values. A factory
 * stores the payload in the member its kind uses, and message() and debug() later switch on the
 * kind to read that same member, so the factory and both switches have to agree. Usbmuxd, XPC and
 * CoreDevice errors format themselves and TethraError delegates to them. Details that message()
 * leaves out, such as the TLS one, still show in debug(). Codes and texts with no mapping give an
 * empty optional.
 */
#include "tethra/base/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "tethra/plist/value.hpp"

namespace tethra {

// The text is read for the last three kinds only and ignored for the others. With no default
// label, a compiler's switch warning can point out an enumerator without a case; the return after
// the switch covers a value outside the enumeration.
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

// The {:?} format quotes the text and escapes quotes and control characters, so a line break in it
// cannot split a log line. A field named Port gives MissingField("Port").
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

// The codes do not follow the order of the enumerators, so a cast would not do: code 3 means
// ConnectionRefused, whose enumerator is 0, while the enumerator with value 3 is BadVersion. Zero
// and negative codes take the default too, so a caller that wants to report an unmapped code has
// to keep the number itself.
std::optional<UsbmuxdError> UsbmuxdError::from_code(long long code) {
  switch (code) {
    case 1: return UsbmuxdError{UsbmuxdErrorKind::BadCommand, {}};
    case 2: return UsbmuxdError{UsbmuxdErrorKind::BadDevice, {}};
    case 3: return UsbmuxdError{UsbmuxdErrorKind::ConnectionRefused, {}};
    case 6: return UsbmuxdError{UsbmuxdErrorKind::BadVersion, {}};
    default: return std::nullopt;
  }
}

// Whatever is not SleepyTime reads as a timeout, so a further enumerator would get that text
// without a compiler warning.
std::string_view message(HeartbeatError e) {
  return e == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}

// The views point at string literals and stay valid for the whole run; TethraError::message()
// copies them into a string of its own.
std::string_view message(CdTunnelError e) {
  switch (e) {
    case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
    case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
    case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}

// The number is printed in decimal, so a type code of 0x1000 reads as 4096. It is used by the
// three unknown-something kinds only, and the text by HttpGoAway only; the remaining kinds ignore
// both.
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

// Reads the same payload member for each kind as message() does. The go-away text is quoted even
// when empty, giving HttpGoAway(""), which tells a silent peer from a kind without payload.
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

// Each kind here needs its text: left empty, the sentence still forms but names no field or error.
// A field called output gives "device response missing required field `output`".
std::string CoreDeviceError::message() const {
  switch (kind) {
    case CoreDeviceErrorKind::DeviceError: return "device returned an error: " + text;
    case CoreDeviceErrorKind::MissingField: return "device response missing required field `" + text + "`";
    case CoreDeviceErrorKind::MalformedField:
      return "device response field `" + text + "` had an unexpected type or shape";
  }
  return {};
}

// TethraError::debug() puts its own name around this, so a missing field called output is logged
// as CoreDevice(MissingField("output")).
std::string CoreDeviceError::debug() const {
  switch (kind) {
    case CoreDeviceErrorKind::DeviceError: return fmt::format("DeviceError({:?})", text);
    case CoreDeviceErrorKind::MissingField: return fmt::format("MissingField({:?})", text);
    case CoreDeviceErrorKind::MalformedField: return fmt::format("MalformedField({:?})", text);
  }
  return {};
}

namespace {

// For the kinds whose whole payload is one text. The string is moved along from the factory's
// parameter, so passing a temporary costs no copy.
TethraError with_text(TethraError::Kind kind, std::string text) { return TethraError(kind, std::move(text)); }

}  // namespace

// Gives the name debug() starts from. A new Kind needs a line here as well as in message(),
// otherwise its debug form begins with "?" and its display text is empty.
std::string_view kind_name(TethraError::Kind kind) {
  using K = TethraError::Kind;
  switch (kind) {
    case K::Socket: return "Socket";
    case K::PemParseFailed: return "PemParseFailed";
    case K::Tls: return "Tls";
    case K::TlsBuilderFailed: return "TlsBuilderFailed";
    case K::Timeout: return "Timeout";
    case K::Plist: return "Plist";
    case K::Utf8: return "Utf8";
    case K::Utf8Error: return "Utf8Error";
    case K::Json: return "Json";
    case K::AddrParseError: return "AddrParseError";
    case K::NotEnoughBytes: return "NotEnoughBytes";
    case K::IntegerOverflow: return "IntegerOverflow";
    case K::Http: return "Http";
    case K::UnexpectedResponse: return "UnexpectedResponse";
    case K::GetProhibited: return "GetProhibited";
    case K::UnknownErrorType: return "UnknownErrorType";
    case K::InternalError: return "InternalError";
    case K::SessionInactive: return "SessionInactive";
    case K::InvalidHostID: return "InvalidHostID";
    case K::NoEstablishedConnection: return "NoEstablishedConnection";
    case K::NotFound: return "NotFound";
    case K::ServiceNotFound: return "ServiceNotFound";
    case K::DeviceNotFound: return "DeviceNotFound";
    case K::DeviceLocked: return "DeviceLocked";
    case K::DeveloperModeNotEnabled: return "DeveloperModeNotEnabled";
    case K::UnsupportedWatchKey: return "UnsupportedWatchKey";
    case K::MalformedCommand: return "MalformedCommand";
    case K::CanceledByUser: return "CanceledByUser";
    case K::BadBuildManifest: return "BadBuildManifest";
    case K::ImageNotMounted: return "ImageNotMounted";
    case K::FfiInvalidArg: return "FfiInvalidArg";
    case K::FfiInvalidString: return "FfiInvalidString";
    case K::FfiBufferTooSmall: return "FfiBufferTooSmall";
    case K::Heartbeat: return "Heartbeat";
    case K::CdTunnel: return "CdTunnel";
    case K::Usbmuxd: return "Usbmuxd";
    case K::Xpc: return "Xpc";
    case K::CoreDevice: return "CoreDevice";
  }
  return "?";
}

// Keeps the code for callers that test it through io_error(), and the system's wording for the
// logs, since message() only says that socket io failed. The wording is taken now, so debug()
// needs no lookup later.
TethraError TethraError::socket(std::error_code ec) {
  TethraError e(Kind::Socket);
  e.io_ = ec;
  e.text_ = ec.message();
  return e;
}
// Of this run of one-line factories, message() shows the text of http, unexpected_response and
// unknown_error_type only. The detail given to the others can be had from text() or debug() alone,
// so a caller that needs the reason has to look there.
TethraError TethraError::pem_parse_failed(std::string d) { return with_text(Kind::PemParseFailed, std::move(d)); }
TethraError TethraError::tls(std::string d) { return with_text(Kind::Tls, std::move(d)); }
TethraError TethraError::tls_builder_failed(std::string d) { return with_text(Kind::TlsBuilderFailed, std::move(d)); }
TethraError TethraError::plist(std::string d) { return with_text(Kind::Plist, std::move(d)); }
TethraError TethraError::utf8(std::string d) { return with_text(Kind::Utf8, std::move(d)); }
TethraError TethraError::json(std::string d) { return with_text(Kind::Json, std::move(d)); }
TethraError TethraError::addr_parse(std::string d) { return with_text(Kind::AddrParseError, std::move(d)); }
TethraError TethraError::http(std::string t) { return with_text(Kind::Http, std::move(t)); }
TethraError TethraError::unexpected_response(std::string t) { return with_text(Kind::UnexpectedResponse, std::move(t)); }
TethraError TethraError::unknown_error_type(std::string t) { return with_text(Kind::UnknownErrorType, std::move(t)); }
TethraError TethraError::internal_error(std::string d) { return with_text(Kind::InternalError, std::move(d)); }

// The available size goes first and the wanted one second. debug() keeps that order while
// message() turns it round: for got 3 and expected 8 they give "NotEnoughBytes(3, 8)" and "not
// enough bytes, expected 8, got 3".
TethraError TethraError::not_enough_bytes(std::size_t got, std::size_t expected) {
  TethraError e(Kind::NotEnoughBytes);
  e.a_ = got;
  e.b_ = expected;
  return e;
}
// The order is the reverse of not_enough_bytes(): the required size comes first. Needing 64 with
// 16 given reads "needs 64, got 16", so first_size() and second_size() have to be interpreted by
// kind.
TethraError TethraError::ffi_buffer_too_small(std::size_t needed, std::size_t got) {
  TethraError e(Kind::FfiBufferTooSmall);
  e.a_ = needed;
  e.b_ = got;
  return e;
}
// The member defaults to Timeout, so an error made from the bare Kind::Heartbeat, without this
// factory, would read as a timeout.
TethraError TethraError::heartbeat(HeartbeatError h) {
  TethraError e(Kind::Heartbeat);
  e.heartbeat_ = h;
  return e;
}
TethraError TethraError::cd_tunnel(CdTunnelError c) {
  TethraError e(Kind::CdTunnel);
  e.cd_tunnel_ = c;
  return e;
}
// The implicit constructor also allows an error made from the bare Kind, which leaves the optional
// empty. This holds for the XPC and CoreDevice errors too, and is why message() and debug() test
// these members before reading them.
TethraError TethraError::usbmuxd(UsbmuxdError u) {
  TethraError e(Kind::Usbmuxd);
  e.usbmuxd_ = std::move(u);
  return e;
}
TethraError TethraError::xpc(XpcError x) {
  TethraError e(Kind::Xpc);
  e.xpc_ = std::move(x);
  return e;
}
TethraError TethraError::core_device(CoreDeviceError c) {
  TethraError e(Kind::CoreDevice);
  e.core_device_ = std::move(c);
  return e;
}

// Nested errors supply the whole sentence, with no prefix naming their layer. The detail of an
// InternalError is left out, so code that wants to show what the phone said has to read text().
std::string TethraError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::Socket: return "device socket io failed";
    case K::PemParseFailed: return "PEM parse failed";
    case K::Tls: return "TLS error";
    case K::TlsBuilderFailed: return "TLS verification build failed";
    case K::Timeout: return "Operation Timeout";
    case K::Plist: return "io on plist";
    case K::Utf8: return "can't convert bytes to utf8";
    case K::Utf8Error: return "failed to parse bytes as valid utf8";
    case K::Json: return "JSON serialization failed";
    case K::AddrParseError: return "cannot parse string as IpAddr";
    case K::NotEnoughBytes: return fmt::format("not enough bytes, expected {}, got {}", b_, a_);
    case K::IntegerOverflow: return "integer overflow";
    case K::Http: return "HTTP request failed: " + text_;
    case K::UnexpectedResponse: return "unexpected response from device: " + text_;
    case K::GetProhibited: return "this request was prohibited";
    case K::UnknownErrorType: return "unknown error `" + text_ + "` returned from device";
    case K::InternalError: return "internal error";
    case K::SessionInactive: return "no SSL session is active";
    case K::InvalidHostID: return "device does not have pairing file";
    case K::NoEstablishedConnection: return "no established connection";
    case K::NotFound: return "not found";
    case K::ServiceNotFound: return "service not found";
    case K::DeviceNotFound: return "device not found";
    case K::DeviceLocked: return "device locked";
    case K::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case K::UnsupportedWatchKey: return "unsupported watch key";
    case K::MalformedCommand: return "malformed command";
    case K::CanceledByUser: return "canceled by user";
    case K::BadBuildManifest: return "bad build manifest";
    case K::ImageNotMounted: return "image not mounted";
    case K::FfiInvalidArg: return "invalid arguments were passed";
    case K::FfiInvalidString: return "invalid string was passed";
    case K::FfiBufferTooSmall: return fmt::format("buffer passed is too small - needs {}, got {}", a_, b_);
    // The qualification is needed: inside the class, the plain name finds the member function,
    // which takes no argument and hides the free overloads.
    case K::Heartbeat: return std::string(tethra::message(heartbeat_));
    case K::CdTunnel: return std::string(tethra::message(cd_tunnel_));
    case K::Usbmuxd: return usbmuxd_ ? usbmuxd_->message() : std::string();
    case K::Xpc: return xpc_ ? xpc_->message() : std::string();
    case K::CoreDevice: return core_device_ ? core_device_->message() : std::string();
  }
  return {};
}

// Kinds that keep their payload outside the text member return from within the switch. The rest
// leave it through the default and share the formatting at the end.
std::string TethraError::debug() const {
  using K = Kind;
  std::string_view name = kind_name(kind_);
  switch (kind_) {
    case K::NotEnoughBytes: return fmt::format("NotEnoughBytes({}, {})", a_, b_);
    case K::FfiBufferTooSmall: return fmt::format("FfiBufferTooSmall({}, {})", a_, b_);
    case K::Heartbeat: return fmt::format("Heartbeat({})", heartbeat_ == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout");
    case K::CdTunnel: {
      // Indexed by the enumerator's value, so the names must stand in the order of CdTunnelError:
      // InvalidMagic is 1 and picks the second. Adding or moving an enumerator means changing this
      // array too.
      constexpr std::array names{"PacketTooShort", "InvalidMagic", "SizeMismatch"};
      return fmt::format("CdTunnel({})", names[static_cast<int>(cd_tunnel_)]);
    }
    case K::Usbmuxd: return fmt::format("Usbmuxd({})", usbmuxd_ ? usbmuxd_->debug() : "");
    case K::Xpc: return fmt::format("Xpc({})", xpc_ ? xpc_->debug() : "");
    case K::CoreDevice: return fmt::format("CoreDevice({})", core_device_ ? core_device_->debug() : "");
    default: break;
  }
  // An empty text prints the bare name, so Timeout stays "Timeout", while tls("bad record") gives
  // Tls("bad record"). A factory called with an empty detail therefore looks like a kind without
  // payload.
  if (text_.empty()) return std::string(name);
  return fmt::format("{}({:?})", name, text_);
}

// The two phrase searches come first and match anywhere in the text; the later comparisons are
// exact and case-sensitive, so "DeviceLocked" with a trailing space is not recognised. The reply
// is consulted for InternalError only. Returning a bare Kind works through the implicit
// constructor.
std::optional<TethraError> TethraError::from_device_error_type(std::string_view error_text,
                                                               const plist::Dictionary& reply) {
  if (error_text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return Kind::CanceledByUser;
  if (error_text.find("Developer mode is not enabled.") != std::string_view::npos) return Kind::DeveloperModeNotEnabled;
  // The image mounter of phones before iOS 17 names the state instead of describing it.
  if (error_text == "DeveloperModeIsNotEnabled") return Kind::DeveloperModeNotEnabled;
  if (error_text == "GetProhibited") return Kind::GetProhibited;
  if (error_text == "InvalidHostID") return Kind::InvalidHostID;
  if (error_text == "SessionInactive") return Kind::SessionInactive;
  if (error_text == "DeviceLocked") return Kind::DeviceLocked;
  if (error_text == "MalformedCommand") return Kind::MalformedCommand;
  if (error_text == "UnsupportedWatchKey") return Kind::UnsupportedWatchKey;
  if (error_text != "InternalError") return std::nullopt;

  // A reply without this string is still an InternalError; its text then becomes "No context",
  // which debug() shows.
  const std::string* detailed = reply.get_string("DetailedError");
  std::string detail = detailed ? *detailed : "No context";
  // This one detail gets a kind of its own, so callers can test for ImageNotMounted instead of
  // searching the wording. The detail itself is dropped; any other is kept as the text.
  if (detail.find("There is no matching entry in the device map for") != std::string::npos) return Kind::ImageNotMounted;
  return internal_error(std::move(detail));
}

}  // namespace tethra
