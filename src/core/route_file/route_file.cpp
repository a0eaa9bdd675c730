#include "core/route_file/route_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/route_file/readers.hpp"
#include "core/decimal_number.hpp"

namespace trovia::route_file {
namespace detail {

Fault unreadable(std::error_code ec) { return Fault{Fault::Kind::Unreadable, ec.message()}; }
Fault unknown_format() { return Fault{Fault::Kind::UnknownFormat, {}}; }
Fault at(std::uint64_t line, std::uint64_t column, std::string what) {
  return Fault{Fault::Kind::AtPosition, std::move(what), line, column};
}

namespace {
// Longer numbers are no coordinate; the bound also keeps strtod's copy, where it reads, on the stack.
constexpr std::size_t longest_number = 64;
}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (text.size() > longest_number) return std::nullopt;
  // Beyond a double: the value rounds to an infinity or a zero, which the map check then judges.
  return parse_decimal_number(text);
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> off_map(std::string_view owner, double latitude, double longitude) {
  // Written so that a value that is not a number fails too, like the route check.
  if (!(std::abs(latitude) <= 90.0)) return fmt::format("{} latitude {} is off the map", owner, latitude);
  if (!(std::abs(longitude) <= 180.0)) return fmt::format("{} longitude {} is off the map", owner, longitude);
  return std::nullopt;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Reads up to the first significant byte, counting what it passes, and hands the file to the
// reader that its first byte calls for.
Read dispatch(ChunkSource& source) {
  std::uint64_t lines = 0, columns = 0;
  std::uint64_t offset = 0;  // bytes of the file seen, for the byte-order mark
  for (;;) {
    auto chunk = source.next();
    if (!chunk) return std::unexpected(unreadable(chunk.error()));
    std::string_view view = *chunk;
    if (view.empty()) {
      // Nothing but blanks: a text file without points.
      return read_text(Start{{}, source, lines, columns});
    }
    while (offset < byte_order_mark.size() && !view.empty()) {
      if (view.front() != byte_order_mark[offset]) {
        // The start of a mark and then something else is not UTF-8 text of any kind.
        if (offset > 0) return std::unexpected(unknown_format());
        offset = byte_order_mark.size();
        break;
      }
      view.remove_prefix(1);
      ++offset;
    }
    while (!view.empty() && is_blank(view.front())) {
      if (view.front() == '\n') ++lines, columns = 0;
      else ++columns;
      view.remove_prefix(1);
    }
    if (view.empty()) continue;
    const Start start{view, source, lines, columns};
    switch (view.front()) {
      case '<': return read_xml(start);
      case '{':
      case '[': return read_geojson(start);
      default: return read_text(start);
    }
  }
}

}  // namespace
}  // namespace detail

std::string describe(const Fault& fault, std::string_view name) {
  switch (fault.kind) {
    case Fault::Kind::Unreadable: return fmt::format("Can't read {}: {}.", name, fault.what);
    case Fault::Kind::UnknownFormat:
      return fmt::format("{} is not a GPX, GeoJSON, KML or \"lat,lon\" text file.", name);
    case Fault::Kind::TooFewPoints:
      if (fault.points == 0) return fmt::format("{} holds no point; a route needs at least two.", name);
      return fmt::format("{} holds only one point; a route needs at least two.", name);
    case Fault::Kind::AtPosition: break;
  }
  if (fault.column == 0) return fmt::format("{}, line {}: {}.", name, fault.line, fault.what);
  return fmt::format("{}, line {}, column {}: {}.", name, fault.line, fault.column, fault.what);
}

std::expected<std::string_view, std::error_code> DescriptorSource::next() {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got >= 0) return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<RouteFile, Fault> read_route(ChunkSource& source) {
  auto file = detail::dispatch(source);
  if (!file) return file;
  if (file->points.size() < 2) return std::unexpected(Fault{Fault::Kind::TooFewPoints, {}, 0, 0, file->points.size()});
  return file;
}

std::expected<RouteFile, Fault> read_route_file(const std::string& path) {
  if (path == "-") {
    DescriptorSource in(STDIN_FILENO);
    return read_route(in);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(detail::unreadable(std::error_code(errno, std::generic_category())));
  DescriptorSource in(fd);
  auto file = read_route(in);
  ::close(fd);
  return file;
}

}  // namespace trovia::route_file
