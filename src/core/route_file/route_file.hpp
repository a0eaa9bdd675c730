#pragma once
// Route files as people export them from watches, planners and map editors: GPX, GeoJSON, KML and
// "lat,lon" text, recognised by their content. The readers pull the file through a ChunkSource
// and keep only the points, so a file far larger than its points is never held whole.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/route.hpp"

namespace trovia::route_file {

enum class Format { Gpx, GeoJson, Kml, Text };

// What went wrong with a file, before the file's name is known to the sentence.
struct Fault {
  enum class Kind {
    Unreadable,     // `what` is the system's reason
    UnknownFormat,  // none of the four formats
    TooFewPoints,   // `points` is how many the file held
    AtPosition,     // `what` names the fault at `line` (and `column` when not 0)
  };
  Kind kind = Kind::AtPosition;
  std::string what;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t points = 0;
  bool operator==(const Fault&) const = default;
};

// The one sentence a user reads about a fault in the file called `name`.
std::string describe(const Fault& fault, std::string_view name);

// Where a file's bytes come from: the next piece, or an empty view at the end. A view stays valid
// until the next call.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::expected<std::string_view, std::error_code> next() = 0;
};

// The pieces of a text held by the caller, one after the other: tests and fuzzers split files
// with it.
class PiecesSource final : public ChunkSource {
 public:
  explicit PiecesSource(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  // An empty piece would read as the end, so it is passed over.
  std::expected<std::string_view, std::error_code> next() override {
    while (at_ < pieces_.size() && pieces_[at_].empty()) ++at_;
    return at_ < pieces_.size() ? pieces_[at_++] : std::string_view{};
  }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t at_ = 0;
};

// An open file descriptor, read in chunks of `chunk_size` bytes; the descriptor stays the caller's.
class DescriptorSource final : public ChunkSource {
 public:
  static constexpr std::size_t chunk_size = 64 * 1024;
  explicit DescriptorSource(int fd) : fd_(fd), buffer_(chunk_size) {}
  std::expected<std::string_view, std::error_code> next() override;

 private:
  int fd_;
  std::vector<char> buffer_;
};

struct RouteFile {
  Format format = Format::Text;
  std::vector<Point> points;
};

// Every point of the file in route order, checked to lie on the map; at least two of them.
std::expected<RouteFile, Fault> read_route(ChunkSource& source);

// The file at `path`, or standard input for "-".
std::expected<RouteFile, Fault> read_route_file(const std::string& path);

}  // namespace trovia::route_file
