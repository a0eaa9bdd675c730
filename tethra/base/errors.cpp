#include "tethra/base/errors.hpp"

#include <fmt/format.h>

namespace tethra {

namespace {

// For the kinds whose whole payload is one text. The string is moved along from the factory's
// parameter, so passing a temporary costs no copy.
TethraError with_text(TethraError::Kind kind, std::string text) { return TethraError(kind, std::move(text)); }

}  // namespace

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
    case K::DeviceLocked: return "DeviceLocked";
    case K::DeveloperModeNotEnabled: return "DeveloperModeNotEnabled";
    case K::UnsupportedWatchKey: return "UnsupportedWatchKey";
    case K::MalformedCommand: return "MalformedCommand";
    case K::CanceledByUser: return "CanceledByUser";
    case K::BadBuildManifest: return "BadBuildManifest";
    case K::ImageNotMounted: return "ImageNotMounted";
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

TethraError TethraError::not_enough_bytes(std::size_t got, std::size_t expected) {
  TethraError e(Kind::NotEnoughBytes);
  e.a_ = got;
  e.b_ = expected;
  return e;
}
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
    case K::DeviceLocked: return "device locked";
    case K::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case K::UnsupportedWatchKey: return "unsupported watch key";
    case K::MalformedCommand: return "malformed command";
    case K::CanceledByUser: return "canceled by user";
    case K::BadBuildManifest: return "bad build manifest";
    case K::ImageNotMounted: return "image not mounted";
    case K::CdTunnel:
    case K::Usbmuxd:
    case K::Xpc:
    case K::CoreDevice: return detail_ ? detail_->message() : std::string();
  }
  return {};
}

std::string TethraError::debug() const {
  using K = Kind;
  std::string_view name = kind_name(kind_);
  switch (kind_) {
    case K::NotEnoughBytes: return fmt::format("NotEnoughBytes({}, {})", a_, b_);
    case K::CdTunnel:
    case K::Usbmuxd:
    case K::Xpc:
    case K::CoreDevice: return fmt::format("{}({})", name, detail_ ? detail_->debug() : "");
    default: break;
  }
  if (text_.empty()) return std::string(name);
  return fmt::format("{}({:?})", name, text_);
}

}  // namespace tethra
