#include "cli/hint.hpp"

#include <fmt/format.h>

#include "cli/escape.hpp"

namespace trovia::cli {
namespace {

// The device library's failures whose display text tells nothing about what went wrong, let alone
// what to do: a socket, TLS, HTTP, an address or a pairing record (as a property list, PEM or a reply
// the daemon shaped unexpectedly) that failed somewhere below, a signing server's refusal, or a
// build manifest that has no build for the phone.
bool names_no_cause(const Error& error) {
  const auto* device = error.device();
  if (!device) return false;
  using K = tethra::TethraError::Kind;
  switch (device->kind()) {
    case K::Socket:
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::Http:
    case K::AddrParseError:
    case K::PemParseFailed:
    case K::Plist:
    case K::UnexpectedResponse:
    case K::BadBuildManifest:
    case K::Usbmuxd: return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> failure_hint(const Error& error, std::optional<std::string_view> udid,
                                        const std::optional<std::string>& cause) {
  if (!names_no_cause(error)) return std::nullopt;
  const std::string doctor =
      fmt::format("Run trovia-cli doctor {} to check every step.", udid ? escape_controls(*udid) : "<udid>");
  if (!cause || cause->empty()) return doctor;
  std::string first = escape_controls(*cause);
  if (first[0] >= 'a' && first[0] <= 'z') first[0] = static_cast<char>(first[0] - 'a' + 'A');
  // A cause that quotes a sentence of a server, or gives advice, brings its own full stop.
  const char last = first.back();
  if (last == '.' || last == '!' || last == '?') return fmt::format("{} {}", first, doctor);
  return fmt::format("{}. {}", first, doctor);
}

}  // namespace trovia::cli
