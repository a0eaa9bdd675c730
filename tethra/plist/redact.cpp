/*
 * Builds a copy of a property list with secrets replaced by redacted_marker, and renders that copy
 * for logs. redact_secrets recurses through arrays and dictionaries: entries are masked by key
 * through is_secret_key, strings and data by their content. The value passed in stays unchanged.
 */
#include "tethra/plist/redact.hpp"

#include <algorithm>
#include <utility>

#include "tethra/plist/plist.hpp"

namespace tethra::plist {
namespace {

bool holds_private_key(std::string_view text) { return text.find("PRIVATE KEY") != std::string_view::npos; }

bool holds_private_key(const Data& data) {
  static constexpr std::string_view needle = "PRIVATE KEY";
  return std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end();
}

}  // namespace

bool is_secret_key(std::string_view key) {
  // A personalization ticket travels as "ApImg4Ticket" from the signing server and as
  // "ImageSignature" to and from the image mounter: it is the phone's, not the log reader's.
  return key == "PairRecordData" || key == "EscrowBag" || key == "ApImg4Ticket" || key == "ImageSignature" ||
         key.find("PrivateKey") != std::string_view::npos;
}

Value redact_secrets(const Value& value) {
  if (const auto* text = value.as<std::string>(); text && holds_private_key(*text)) return Value(redacted_marker);
  // One match replaces the whole value, and the marker is a string, so masked data changes type in
  // the copy.
  if (const auto* data = value.as<Data>(); data && holds_private_key(*data)) return Value(redacted_marker);
  if (const auto* array = value.as<Array>()) {
    Array copy;
    copy.reserve(array->size());
    for (const Value& element : *array) copy.push_back(redact_secrets(element));
    return Value(std::move(copy));
  }
  if (const auto* dictionary = value.as<Dictionary>()) {
    Dictionary copy;
    for (const auto& [key, element] : *dictionary) {
      // The key stays visible and the order is kept. A secret key masks its entire value,
      // containers included, without descending into it.
      copy.set(key, is_secret_key(key) ? Value(redacted_marker) : redact_secrets(element));
    }
    return Value(std::move(copy));
  }
  return value;
}

std::string to_redacted_debug_string(const Value& value) { return to_debug_string(redact_secrets(value)); }

}  // namespace tethra::plist
