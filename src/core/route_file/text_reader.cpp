// "lat,lon" lines, as the command line takes its points.
#include <string>

#include "core/route_file/readers.hpp"

namespace trovia::route_file::detail {
namespace {

// A point line is a few dozen bytes; a longer one is no point, and the bound keeps a binary file
// without line feeds from being gathered whole.
constexpr std::size_t longest_line = 4096;

class TextReader {
 public:
  explicit TextReader(const Start& start) : line_(start.file_line(1)) {}

  // One chunk; false once a fault is known.
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (pending_.size() + piece.size() > longest_line) return fail_line("the line is longer than 4096 bytes", false);
      if (end == std::string_view::npos) {
        pending_.append(piece);
        return true;
      }
      bool ok;
      if (pending_.empty()) {
        ok = take(piece);
      } else {
        pending_.append(piece);
        ok = take(pending_);
        pending_.clear();
      }
      if (!ok) return false;
      ++line_;
      chunk.remove_prefix(end + 1);
    }
    return true;
  }

  Read finish() {
    if (!fault_ && !pending_.empty()) take(pending_);
    if (fault_) return std::unexpected(std::move(*fault_));
    return RouteFile{Format::Text, std::move(points_)};
  }

 private:
  bool take(std::string_view line) {
    const std::string_view text = trim_blanks(line);
    if (text.empty() || text.front() == '#') return true;
    const std::size_t comma = text.find(',');
    const bool first = !seen_line_;
    seen_line_ = true;
    if (comma == std::string_view::npos) {
      // A header names its columns; any later line without a comma is a fault.
      if (first) return true;
      return fail_line("\"lat,lon\" expected", false);
    }
    const auto latitude = parse_decimal(trim_blanks(text.substr(0, comma)));
    const auto longitude = parse_decimal(trim_blanks(text.substr(comma + 1)));
    if (!latitude || !longitude) {
      if (first) return true;  // "lat,lon" or "latitude,longitude" as a header
      return fail_line(!latitude ? "the latitude is not a number" : "the longitude is not a number", false);
    }
    if (auto fault = off_map("the", *latitude, *longitude)) return fail_line(std::move(*fault), true);
    points_.push_back({*latitude, *longitude});
    return true;
  }

  // `a_point` says the line was read as a point and only its values are wrong.
  bool fail_line(std::string what, bool a_point) {
    // A line past the header that is no point, before any point: this was never a list of points
    // (a binary file, a spreadsheet of other columns).
    if (points_.empty() && !a_point) fault_ = unknown_format();
    else fault_ = at(line_, 0, std::move(what));
    return false;
  }

  std::uint64_t line_;
  std::string pending_;
  bool seen_line_ = false;
  std::vector<Point> points_;
  std::optional<Fault> fault_;
};

}  // namespace

Read read_text(Start start) {
  TextReader reader(start);
  if (!reader.feed(start.first)) return reader.finish();
  for (;;) {
    auto chunk = start.source.next();
    if (!chunk) return std::unexpected(unreadable(chunk.error()));
    if (chunk->empty()) break;
    if (!reader.feed(*chunk)) break;
  }
  return reader.finish();
}

}  // namespace trovia::route_file::detail
