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

// Apple's XML format: declaration, document type, version 1.0, one tab per level.
std::string to_xml(const Value& value);

// A readable multi-line rendering for debug logs.
std::string to_debug_string(const Value& value);

}  // namespace tethra::plist
