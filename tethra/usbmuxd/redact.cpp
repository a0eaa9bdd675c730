/*
 * Rebuilds a property-list value with its secrets replaced by a fixed text, on two grounds: a
 * dictionary key that names a secret, or a string or data leaf that contains a private-key marker.
 * The key test comes first and drops the whole value unread; other values recurse down to their
 * leaves. The input itself is not changed.
 */
#include "tethra/usbmuxd/redact.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tethra::usbmuxd {
namespace {

constexpr std::string_view placeholder = "<redacted>";

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 3> exact = {"PairRecordData", "EscrowBag", "RootPrivateKey"};
  if (std::find(exact.begin(), exact.end(), key) != exact.end()) return true;
  return key.find("PrivateKey") != std::string_view::npos;
}

// Catches key text stored under an ordinary key. The marker leaves out the start of the line, so
// "BEGIN RSA PRIVATE KEY-----" matches too.
bool looks_like_private_key(const plist::Value& value) {
  static constexpr std::string_view marker = "PRIVATE KEY-----";
  if (const auto* s = value.as<std::string>()) return s->find(marker) != std::string::npos;
  if (const auto* d = value.as<plist::Data>()) {
    return std::search(d->begin(), d->end(), marker.begin(), marker.end()) != d->end();
  }
  return false;
}

}  // namespace

plist::Value redact_for_log(const plist::Value& value) {
  if (const auto* dict = value.as<plist::Dictionary>()) {
    plist::Dictionary out;
    for (const auto& [key, v] : *dict) {
      out.set(key, is_secret_key(key) ? plist::Value(placeholder) : redact_for_log(v));
    }
    return out;
  }
  if (const auto* array = value.as<plist::Array>()) {
    plist::Array out;
    out.reserve(array->size());
    for (const auto& v : *array) out.push_back(redact_for_log(v));
    return out;
  }
  if (looks_like_private_key(value)) return plist::Value(placeholder);
  return value;
}

}  // namespace tethra::usbmuxd
