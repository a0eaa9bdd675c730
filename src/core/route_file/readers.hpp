#pragma once
// What the format readers share: where the content starts, and how a coordinate is read and checked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/route_file/route_file.hpp"

namespace trovia::route_file::detail {

// The file from its first significant byte on. Leading white space and a byte-order mark are
// taken off before a reader sees the file (an XML declaration must be the very first thing), so
// every line number a reader computes is shifted by what was taken.
struct Start {
  std::string_view first;  // the rest of the current chunk, valid until source.next()
  ChunkSource& source;
  std::uint64_t lines_skipped = 0;    // line feeds taken off
  std::uint64_t columns_skipped = 0;  // bytes taken off the content's first line

  // A 1-based position in the reader's own count, as a position in the file.
  std::uint64_t file_line(std::uint64_t line) const { return line + lines_skipped; }
  std::uint64_t file_column(std::uint64_t line, std::uint64_t column) const {
    return line == 1 ? column + columns_skipped : column;
  }
};

using Read = std::expected<RouteFile, Fault>;

Read read_xml(Start start);
Read read_geojson(Start start);
Read read_text(Start start);

Fault unreadable(std::error_code ec);
Fault unknown_format();
Fault at(std::uint64_t line, std::uint64_t column, std::string what);

// A plain decimal number: optional sign, digits with an optional point, an optional exponent.
// No spaces, no hexadecimal, no inf or nan: a file that says "nan" holds no coordinate.
std::optional<double> parse_decimal(std::string_view text);

std::string_view trim_blanks(std::string_view text);

// The fault of a coordinate pair, or nothing when both lie on the map (as a route's points must).
// `owner` says whose latitude it is, as in "the trkpt's".
std::optional<std::string> off_map(std::string_view owner, double latitude, double longitude);

}  // namespace trovia::route_file::detail
