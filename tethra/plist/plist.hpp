#pragma once
// Reading and writing property lists. Readers never trust a length, count or offset from the
// input and bound nesting, so any byte string yields a value or a ParseError, never a crash.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tethra/plist/value.hpp"

namespace tethra::plist {

struct ParseError {
  std::string reason;  // names what was wrong, for logs
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// Deepest nesting of arrays and dictionaries a reader accepts.
inline constexpr int max_depth = 128;

// Told apart by the binary magic "bplist00"; anything else is read as XML.
ParseResult<Value> parse(std::span<const std::uint8_t> bytes);
ParseResult<Value> parse_xml(std::span<const std::uint8_t> bytes);
ParseResult<Value> parse_binary(std::span<const std::uint8_t> bytes);

// Why the XML writer refused a value. The connection reports InvalidUtf8 as a text-encoding
// failure and Unrepresentable as a property-list failure.
struct WriteError {
  enum class Kind {
    InvalidUtf8,      // a string or key is not valid UTF-8
    Unrepresentable,  // a character XML 1.0 forbids, or a date outside the years 1 to 9999
  };
  Kind kind;
  std::string reason;
};

// Apple's XML format: declaration, document type, version 1.0, one tab per level.
// Refuses what would not read back as the same value.
std::expected<std::string, WriteError> to_xml_checked(const Value& value);

// As to_xml_checked, but always yields a well-formed document: invalid UTF-8 and forbidden
// characters become U+FFFD and dates are clamped to the years 1 to 9999.
std::string to_xml(const Value& value);

// A readable multi-line rendering for debug logs.
std::string to_debug_string(const Value& value);
// The same rendering on one line, for texts that end up in a single error line:
// {"key": [1, "text"], "other": true}
std::string to_debug_line(const Value& value);

}  // namespace tethra::plist
