// GeoJSON through nlohmann-json's SAX interface, pulled chunk by chunk: only the points of the
// geometries stay in memory, never the document.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/route_file/readers.hpp"

namespace trovia::route_file::detail {
namespace {

// Deeper documents are no map export; the parser itself keeps no recursion, this bounds our stack.
constexpr std::size_t deepest_value = 256;
// A MultiPolygon nests four arrays deep; the bound catches runaway nesting inside coordinates.
constexpr int deepest_coordinates = 8;

// The file as one run of bytes for the parser, fetched chunk by chunk, and where the parser is in it.
class ChunkStream {
 public:
  explicit ChunkStream(const Start& start)
      : start_(start), pos_(start.first.data()), end_(pos_ + start.first.size()), chunk_(pos_) {}

  bool at_end() { return pos_ == end_ && !refill(); }
  char peek() const { return *pos_; }
  void advance() { ++pos_; }
  const std::optional<std::error_code>& error() const { return error_; }

  // The 1-based line and column of the last byte the parser took, in the file.
  std::pair<std::uint64_t, std::uint64_t> position() const {
    const std::uint64_t lines = lines_ + static_cast<std::uint64_t>(std::count(chunk_, pos_, '\n'));
    const auto last_feed = std::find(std::make_reverse_iterator(pos_), std::make_reverse_iterator(chunk_), '\n');
    const std::uint64_t column = last_feed == std::make_reverse_iterator(chunk_)
                                     ? carry_ + static_cast<std::uint64_t>(pos_ - chunk_)
                                     : static_cast<std::uint64_t>(last_feed - std::make_reverse_iterator(pos_));
    const std::uint64_t line = lines + 1;
    return {start_.file_line(line), start_.file_column(line, std::max<std::uint64_t>(column, 1))};
  }

 private:
  bool refill() {
    if (done_) return false;
    // Line counts are taken once per chunk, so the parser's path stays a pointer comparison.
    const auto feeds = static_cast<std::uint64_t>(std::count(chunk_, end_, '\n'));
    if (feeds == 0) {
      carry_ += static_cast<std::uint64_t>(end_ - chunk_);
    } else {
      lines_ += feeds;
      carry_ = static_cast<std::uint64_t>(std::find(std::make_reverse_iterator(end_), std::make_reverse_iterator(chunk_), '\n') -
                                          std::make_reverse_iterator(end_));
    }
    chunk_ = pos_ = end_;  // the counted chunk is done with, whether or not another comes
    for (;;) {
      auto chunk = start_.source.next();
      if (!chunk) {
        error_ = chunk.error();
        done_ = true;
        return false;
      }
      if (chunk->empty()) {
        done_ = true;
        return false;
      }
      pos_ = chunk_ = chunk->data();
      end_ = pos_ + chunk->size();
      return true;
    }
  }

  const Start& start_;
  const char* pos_;
  const char* end_;
  const char* chunk_;           // start of the current chunk
  std::uint64_t lines_ = 0;     // line feeds before the current chunk
  std::uint64_t carry_ = 0;     // bytes after the last of them, before the current chunk
  bool done_ = false;
  std::optional<std::error_code> error_;
};

// An input iterator over the stream, with a default-made one as its end.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ChunkIterator() = default;
  explicit ChunkIterator(ChunkStream& stream) : stream_(&stream) {}
  char operator*() const { return stream_->peek(); }
  ChunkIterator& operator++() {
    stream_->advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator before = *this;
    stream_->advance();
    return before;
  }
  friend bool operator==(const ChunkIterator& a, const ChunkIterator& b) {
    if (a.stream_ && b.stream_) return true;
    ChunkStream* s = a.stream_ ? a.stream_ : b.stream_;
    return !s || s->at_end();
  }

 private:
  ChunkStream* stream_ = nullptr;
};

enum class Geometry : std::uint8_t { None, Point, LineString, MultiLineString, Other, Unknown };

Geometry geometry_type(std::string_view type) {
  if (type == "Point") return Geometry::Point;
  if (type == "LineString") return Geometry::LineString;
  if (type == "MultiLineString") return Geometry::MultiLineString;
  // Known to GeoJSON, but no line to walk along.
  for (std::string_view other : {"Feature", "FeatureCollection", "GeometryCollection", "MultiPoint", "Polygon", "MultiPolygon"}) {
    if (type == other) return Geometry::Other;
  }
  return Geometry::Unknown;
}

// Where the positions of each geometry sit inside its coordinates: a Point's coordinates are one
// position, a LineString's a list of them, a MultiLineString's a list of such lists.
int position_level(Geometry type) {
  switch (type) {
    case Geometry::Point: return 1;
    case Geometry::LineString: return 2;
    case Geometry::MultiLineString: return 3;
    default: return 0;
  }
}

std::string_view geometry_name(Geometry type) {
  switch (type) {
    case Geometry::Point: return "Point";
    case Geometry::LineString: return "LineString";
    default: return "MultiLineString";
  }
}

enum class Slot : std::uint8_t { Object, Features, Geometries, Coordinates, Skip };
enum class Key : std::uint8_t { Other, Type, Coordinates, Geometry, Features, Geometries };

struct Frame {
  Slot slot = Slot::Skip;
  Key key = Key::Other;
  Geometry type = Geometry::None;
  // The coordinates of a GeoJSON object, kept until its type is certain: members come in any order.
  bool has_coordinates = false;
  int level = 0;  // of the positions
  std::vector<Point> positions;
  std::pair<std::uint64_t, std::uint64_t> coordinates_at{};
};

class GeoJsonHandler {
 public:
  explicit GeoJsonHandler(ChunkStream& stream) : stream_(stream) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(std::uint64_t value) { return number(static_cast<double>(value)); }
  bool number_float(double value, const std::string&) { return number(value); }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }

  bool string(std::string& value) {
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (top.slot == Slot::Coordinates) return fail("a position holds something that is not a number");
    if (top.slot == Slot::Object && top.key == Key::Type) top.type = geometry_type(value);
    if (top.slot == Slot::Object && top.key == Key::Coordinates) return fail("the coordinates are not an array");
    return true;
  }

  bool key(std::string& name) {
    Frame& top = frames_.back();
    if (top.slot != Slot::Object) return true;
    top.key = name == "type"          ? Key::Type
              : name == "coordinates" ? Key::Coordinates
              : name == "geometry"    ? Key::Geometry
              : name == "features"    ? Key::Features
              : name == "geometries"  ? Key::Geometries
                                      : Key::Other;
    return true;
  }

  bool start_object(std::size_t) {
    if (frames_.empty()) return push(Slot::Object);
    switch (frames_.back().slot) {
      case Slot::Object:
        if (frames_.back().key == Key::Coordinates) return fail("the coordinates are not an array");
        return push(frames_.back().key == Key::Geometry ? Slot::Object : Slot::Skip);
      case Slot::Features:
      case Slot::Geometries: return push(Slot::Object);
      case Slot::Coordinates: return fail("a position holds something that is not a number");
      case Slot::Skip: break;
    }
    return push(Slot::Skip);
  }

  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.slot != Slot::Object) return true;
    if (frames_.empty()) root_ = frame.type;
    return commit(frame);
  }

  bool start_array(std::size_t) {
    if (frames_.empty()) {
      fault_ = unknown_format();
      return false;
    }
    Frame& top = frames_.back();
    switch (top.slot) {
      case Slot::Object:
        if (top.key == Key::Coordinates && (top.type == Geometry::None || position_level(top.type) > 0)) {
          top.has_coordinates = true;
          top.coordinates_at = stream_.position();
          level_ = 0;
          return push(Slot::Coordinates) && open_level();
        }
        if (top.key == Key::Features) return push(Slot::Features);
        if (top.key == Key::Geometries) return push(Slot::Geometries);
        return push(Slot::Skip);
      case Slot::Coordinates: return open_level();
      default: return push(Slot::Skip);
    }
  }

  bool end_array() {
    if (frames_.back().slot != Slot::Coordinates) {
      frames_.pop_back();
      return true;
    }
    if (!close_level()) return false;
    if (level_ == 0) frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    if (fault_) return false;
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
    // value - invalid literal; last read: '...'": the reason, without the echo of the file's bytes.
    std::string_view what = e.what();
    if (const auto reason = what.find("syntax error"); reason != std::string_view::npos) what.remove_prefix(reason);
    what = what.substr(0, what.find(';'));
    return fail("bad JSON: " + std::string(what));
  }

  std::optional<Fault>& fault() { return fault_; }
  Geometry root() const { return root_; }
  std::vector<Point>& points() { return points_; }

 private:
  bool push(Slot slot) {
    if (frames_.size() >= deepest_value) return fail("the JSON nests deeper than 256 levels");
    frames_.emplace_back().slot = slot;
    return true;
  }

  bool open_level() {
    if (numbers_ > 0) return fail("a position holds something that is not a number");
    if (level_ > 0) child_arrays_ |= 1u << level_;
    if (++level_ > deepest_coordinates) return fail("the coordinates nest deeper than 8 arrays");
    child_arrays_ &= ~(1u << level_);
    return true;
  }

  bool close_level() {
    const bool position = (child_arrays_ & (1u << level_)) == 0;
    if (position) {
      if (numbers_ < 2) return fail(numbers_ == 0 ? "a position holds no number" : "a position holds only one number");
      Frame& owner = frames_[frames_.size() - 2];
      if (owner.level == 0) owner.level = level_;
      if (owner.level != level_) return fail("the positions of the coordinates nest unevenly");
      if (auto fault = off_map("a position's", latitude_, longitude_)) return fail(std::move(*fault));
      owner.positions.push_back({latitude_, longitude_});
      numbers_ = 0;
    }
    --level_;
    return true;
  }

  bool number(double value) {
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (top.slot == Slot::Object && top.key == Key::Coordinates) return fail("the coordinates are not an array");
    if (top.slot != Slot::Coordinates) return true;
    if (child_arrays_ & (1u << level_)) return fail("the positions of the coordinates nest unevenly");
    // [longitude, latitude, altitude...]: the order of RFC 7946, the reverse of the command line's.
    if (numbers_ == 0) longitude_ = value;
    if (numbers_ == 1) latitude_ = value;
    ++numbers_;
    return true;
  }

  bool scalar() {
    if (frames_.empty()) return true;
    const Frame& top = frames_.back();
    if (top.slot == Slot::Coordinates) return fail("a position holds something that is not a number");
    if (top.slot == Slot::Object && top.key == Key::Coordinates) return fail("the coordinates are not an array");
    return true;
  }

  bool commit(Frame& frame) {
    const int expected = position_level(frame.type);
    if (!frame.has_coordinates || expected == 0) return true;
    if (!frame.positions.empty() && frame.level != expected) {
      const char* shape = expected == 1 ? "one position" : expected == 2 ? "a list of positions" : "a list of lists of positions";
      return fail_at(frame.coordinates_at, fmt::format("the coordinates of a {} are not {}", geometry_name(frame.type), shape));
    }
    if (points_.empty()) points_ = std::move(frame.positions);
    else points_.insert(points_.end(), frame.positions.begin(), frame.positions.end());
    return true;
  }

  bool fail(std::string what) { return fail_at(stream_.position(), std::move(what)); }

  bool fail_at(std::pair<std::uint64_t, std::uint64_t> position, std::string what) {
    if (!fault_) fault_ = at(position.first, position.second, std::move(what));
    return false;
  }

  ChunkStream& stream_;
  std::vector<Frame> frames_;
  int level_ = 0;                 // arrays open inside the current coordinates
  std::uint32_t child_arrays_ = 0;  // bit n: the array at level n holds arrays
  int numbers_ = 0;               // numbers in the innermost open array
  double longitude_ = 0, latitude_ = 0;
  Geometry root_ = Geometry::None;
  std::vector<Point> points_;
  std::optional<Fault> fault_;
};

}  // namespace

Read read_geojson(Start start) {
  ChunkStream stream(start);
  GeoJsonHandler handler(stream);
  const bool parsed = nlohmann::json::sax_parse(ChunkIterator(stream), ChunkIterator(), &handler);
  if (stream.error()) return std::unexpected(unreadable(*stream.error()));
  if (handler.fault()) return std::unexpected(std::move(*handler.fault()));
  if (!parsed) return std::unexpected(unknown_format());
  if (handler.root() == Geometry::None || handler.root() == Geometry::Unknown) return std::unexpected(unknown_format());
  return RouteFile{Format::GeoJson, std::move(handler.points())};
}

}  // namespace trovia::route_file::detail
