// GPX and KML through expat, element by element: only the points stay in memory.
#include <expat.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/route_file/readers.hpp"

namespace trovia::route_file::detail {
namespace {

// Deeper documents are no route export; the bound keeps the element stack small.
constexpr std::size_t deepest_element = 256;
// A coordinate tuple or gx:coord is a few dozen bytes.
constexpr std::size_t longest_tuple = 256;

// Only elements that give their children or their text a meaning have a value. Point elements such
// as trkpt stay Other, because their attributes are read when they open.
enum class Element : std::uint8_t { Other, Gpx, Trk, Trkseg, Rte, Kml, LineString, Coordinates, Track, Coord };

// Exporters write prefixes of their own choosing ("gpx:trkpt", "gx:Track"); only the local name
// tells the element.
std::string_view local_name(const char* name) {
  // "gpx:trkpt" has its colon at 3, so "trkpt" from 4 on is returned. The result is a view into
  // expat's own string and must not outlive the handler call.
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat passes names and values alternately, closed by a null name, hence the step of two.
const char* attribute(const char** attributes, std::string_view name) {
  for (; attributes[0]; attributes += 2) {
    if (local_name(attributes[0]) == name) return attributes[1];
  }
  return nullptr;
}

// Expat calls back into start_element, text and end_element, which keep one stack_ entry per open
// element so that a name counts only under the right parent. A handler can't return a failure, so
// it stores fault_ and stops the parser; XML_Parse then fails and feed returns false.
class XmlReader {
 public:
  // Naming an encoding here overrides whatever the XML declaration says.
  explicit XmlReader(const Start& start) : start_(start), parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
  }
  ~XmlReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  // Expat holds `this` as its user data and the destructor frees the parser, so a copy would free
  // it twice.
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // One chunk, or the end with an empty `last` chunk; false once a fault is known.
  bool feed(std::string_view chunk, bool last) {
    if (!parser_) {
      fault_ = unreadable(std::make_error_code(std::errc::not_enough_memory));
      return false;
    }
    // The `last` test lets the empty final chunk through once, since expat must be told of the end
    // to report elements left open. The break at the bottom ends that round.
    while (!chunk.empty() || last) {
      // XML_Parse takes an int length.
      const std::size_t piece = std::min<std::size_t>(chunk.size(), 1u << 30);
      if (XML_Parse(parser_, chunk.data(), static_cast<int>(piece), last && piece == chunk.size()) ==
          XML_STATUS_ERROR) {
        // A handler that stopped the parser also ends up here, and its fault is more exact than
        // expat's "parsing aborted".
        if (!fault_) syntax_fault();
        return false;
      }
      chunk.remove_prefix(piece);
      if (chunk.empty()) break;
    }
    return true;
  }

  Read finish() {
    if (fault_) return std::unexpected(std::move(*fault_));
    // All LineStrings and Tracks of a KML file have gone into the one list, joined in document
    // order.
    if (document_ == Element::Kml) return RouteFile{Format::Kml, std::move(track_)};
    // Track points first; a file without them is a planned route, and without that a list of places.
    if (!track_.empty()) return RouteFile{Format::Gpx, std::move(track_)};
    if (!route_.empty()) return RouteFile{Format::Gpx, std::move(route_)};
    // Also reached with no points at all; the empty list then becomes TooFewPoints in read_route.
    return RouteFile{Format::Gpx, std::move(waypoints_)};
  }

 private:
  // Expat may still call a handler after XML_StopParser (the end of an empty element whose start
  // failed, for one), so once a fault is known the handlers ignore what follows.
  static void XMLCALL on_start(void* self, const char* name, const char** attributes) {
    auto& reader = *static_cast<XmlReader*>(self);
    if (!reader.fault_) reader.start_element(local_name(name), attributes);
  }
  static void XMLCALL on_end(void* self, const char*) {
    auto& reader = *static_cast<XmlReader*>(self);
    if (!reader.fault_) reader.end_element();
  }
  static void XMLCALL on_text(void* self, const char* text, int length) {
    auto& reader = *static_cast<XmlReader*>(self);
    if (!reader.fault_) reader.text(std::string_view(text, static_cast<std::size_t>(length)));
  }

  void start_element(std::string_view name, const char** attributes) {
    // The stack is empty only at the root element, whose local name settles the format for the
    // whole document.
    if (stack_.empty()) {
      if (name == "gpx") document_ = Element::Gpx;
      else if (name == "kml") document_ = Element::Kml;
      else return fail(unknown_format());
      stack_.push_back(document_);
      return;
    }
    // The root is the first entry, so 256 open elements are accepted and the 257th fails.
    if (stack_.size() >= deepest_element) return fail_here("elements nest deeper than 256 levels");
    const Element parent = stack_.back();
    Element kind = Element::Other;
    if (document_ == Element::Gpx) {
      // Each step needs its exact parent, so a trkpt outside a trkseg is passed over as Other.
      if (parent == Element::Gpx && name == "trk") kind = Element::Trk;
      else if (parent == Element::Trk && name == "trkseg") kind = Element::Trkseg;
      else if (parent == Element::Gpx && name == "rte") kind = Element::Rte;
      else if (parent == Element::Trkseg && name == "trkpt") take_point("trkpt", attributes, track_);
      else if (parent == Element::Rte && name == "rtept") take_point("rtept", attributes, route_);
      else if (parent == Element::Gpx && name == "wpt") take_point("wpt", attributes, waypoints_);
    } else {
      // LineString and Track count at any depth, since folders and placemarks may wrap them.
      // Coordinates count only directly inside a LineString, which leaves out those of a Point or
      // a polygon's ring.
      if (name == "LineString") kind = Element::LineString;
      else if (parent == Element::LineString && name == "coordinates") kind = Element::Coordinates;
      else if (name == "Track") kind = Element::Track;
      else if (parent == Element::Track && name == "coord") kind = Element::Coord;
      if (kind == Element::Coordinates || kind == Element::Coord) token_.clear();
      // The text of a coord is judged only when it closes, so its start tag is remembered as the
      // place to report.
      if (kind == Element::Coord) mark_token();
    }
    // Unknown elements are pushed too, because end_element pops once for every end tag.
    stack_.push_back(kind);
  }

  void end_element() {
    const Element kind = stack_.back();
    // The last tuple often has no white space after it, so the end tag has to complete it.
    if (kind == Element::Coordinates) take_tuple();
    if (kind == Element::Coord) take_coord();
    stack_.pop_back();
  }

  void text(std::string_view data) {
    const Element kind = stack_.empty() ? Element::Other : stack_.back();
    if (kind == Element::Coord) {
      if (token_.size() + data.size() > longest_tuple) return fail_here("the gx:coord is longer than 256 bytes");
      token_.append(data);
      return;
    }
    if (kind != Element::Coordinates) return;
    // Tuples are separated by any white space, and expat hands the text over in pieces.
    std::uint64_t line = XML_GetCurrentLineNumber(parser_);
    // Expat gives the position of the piece's first byte only; the loop counts on from there. In a
    // piece "  7.1,46.2" at column 0 the tuple starts at column 2, reported as 3.
    std::uint64_t column = XML_GetCurrentColumnNumber(parser_);
    for (char c : data) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!token_.empty()) take_tuple();
        if (fault_) return;
      } else {
        // Set only on a tuple's first byte, so one split between two calls keeps the position
        // where it began.
        if (token_.empty()) token_line_ = line, token_column_ = column;
        if (token_.size() == longest_tuple) return fail_at(token_line_, token_column_, "a coordinates tuple is longer than 256 bytes");
        token_ += c;
      }
      if (c == '\n') ++line, column = 0;
      else ++column;
    }
  }

  // Every point is checked, but the fallbacks are kept only while nothing better has come.
  void take_point(std::string_view element, const char** attributes, std::vector<Point>& into) {
    double values[2];
    const char* names[2] = {"lat", "lon"};
    for (int i = 0; i < 2; ++i) {
      const char* text = attribute(attributes, names[i]);
      if (!text) return fail_here(fmt::format("the {} has no {}", element, names[i]));
      auto value = parse_decimal(trim_blanks(text));
      if (!value) return fail_here(fmt::format("the {}'s {} is not a number", element, names[i]));
      values[i] = *value;
    }
    if (auto fault = off_map(fmt::format("the {}'s", element), values[0], values[1])) return fail_here(std::move(*fault));
    // The address of `into` tells its rank: track, then route, then waypoints. With a wpt, an
    // rtept and a trkpt in turn, the rtept empties waypoints_ and the trkpt empties route_; a
    // later rtept is checked but not stored. So at most one list holds points.
    if (&into != &track_ && !track_.empty()) return;
    if (&into == &waypoints_ && !route_.empty()) return;
    into.push_back({values[0], values[1]});
    if (&into != &waypoints_) waypoints_ = {};
    if (&into == &track_) route_ = {};
  }

  // "lon,lat" or "lon,lat,alt" of a KML LineString.
  void take_tuple() {
    if (token_.empty()) return;
    const std::string_view tuple = token_;
    const std::size_t first = tuple.find(',');
    // Once a comma is missing the later searches are skipped, since npos + 1 wraps to 0 and would
    // find the first commas again. "7.1,46.2,500" gives 3, 8 and npos; a fourth field would set
    // `third`.
    const std::size_t second = first == std::string_view::npos ? first : tuple.find(',', first + 1);
    const std::size_t third = second == std::string_view::npos ? second : tuple.find(',', second + 1);
    if (first == std::string_view::npos || third != std::string_view::npos) {
      return fail_at(token_line_, token_column_, "a coordinates tuple is not \"lon,lat\" or \"lon,lat,alt\"");
    }
    const auto longitude = parse_decimal(tuple.substr(0, first));
    // With commas at 3 and 8 this takes 8 - 3 - 1 = 4 bytes, "46.2". A space after the comma, as
    // in "7.1, 46.2", ends the tuple early, leaves the latitude empty and is a fault.
    const auto latitude = parse_decimal(tuple.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
    // The altitude must be a number when its comma is there, but its value is dropped.
    const bool altitude = second == std::string_view::npos || parse_decimal(tuple.substr(second + 1));
    if (!longitude) return fail_at(token_line_, token_column_, "a coordinates tuple's longitude is not a number");
    if (!latitude) return fail_at(token_line_, token_column_, "a coordinates tuple's latitude is not a number");
    if (!altitude) return fail_at(token_line_, token_column_, "a coordinates tuple's altitude is not a number");
    if (auto fault = off_map("a coordinates tuple's", *latitude, *longitude)) {
      return fail_at(token_line_, token_column_, std::move(*fault));
    }
    // The file puts longitude first, a Point latitude first.
    track_.push_back({*latitude, *longitude});
    token_.clear();
  }

  // "lon lat alt" of a gx:Track.
  void take_coord() {
    std::string_view rest = trim_blanks(token_);
    // The fourth slot only serves to notice too many fields: "1 2 3 4 5" stops at a count of 4 and
    // fails. An empty coord fails with a count of 0.
    std::string_view parts[4];
    std::size_t count = 0;
    while (!rest.empty() && count < 4) {
      const std::size_t end = rest.find_first_of(" \t\r\n");
      parts[count++] = rest.substr(0, end);
      // substr(npos) would throw, so the last field needs its own case.
      rest = trim_blanks(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
    }
    if (count < 2 || count > 3) return fail_at(token_line_, token_column_, "a gx:coord is not \"lon lat alt\"");
    const auto longitude = parse_decimal(parts[0]);
    const auto latitude = parse_decimal(parts[1]);
    if (!longitude) return fail_at(token_line_, token_column_, "a gx:coord's longitude is not a number");
    if (!latitude) return fail_at(token_line_, token_column_, "a gx:coord's latitude is not a number");
    if (count == 3 && !parse_decimal(parts[2])) return fail_at(token_line_, token_column_, "a gx:coord's altitude is not a number");
    if (auto fault = off_map("a gx:coord's", *latitude, *longitude)) return fail_at(token_line_, token_column_, std::move(*fault));
    track_.push_back({*latitude, *longitude});
    token_.clear();
  }

  void mark_token() {
    token_line_ = XML_GetCurrentLineNumber(parser_);
    token_column_ = XML_GetCurrentColumnNumber(parser_);
  }

  void fail_here(std::string what) {
    fail_at(XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_), std::move(what));
  }

  // Expat counts lines from 1 and columns from 0.
  void fail_at(std::uint64_t line, std::uint64_t column, std::string what) {
    fail(at(start_.file_line(line), start_.file_column(line, column + 1), std::move(what)));
  }

  void fail(Fault fault) {
    // The first fault stands; later ones are consequences of it.
    if (fault_) return;
    fault_ = std::move(fault);
    XML_StopParser(parser_, XML_FALSE);
  }

  // For errors expat found by itself. document_ stays set after the root closes, so junk behind
  // </gpx> still gets a position.
  void syntax_fault() {
    // Bytes that never reached a root element were no GPX or KML at all.
    if (stack_.empty() && document_ == Element::Other) return fail(unknown_format());
    const std::uint64_t line = XML_GetCurrentLineNumber(parser_);
    fail(at(start_.file_line(line), start_.file_column(line, XML_GetCurrentColumnNumber(parser_) + 1),
            std::string("bad XML: ") + XML_ErrorString(XML_GetErrorCode(parser_))));
  }

  // A reference, so the Start must outlive the reader; read_xml's own parameter does.
  const Start& start_;
  XML_Parser parser_;
  Element document_ = Element::Other;
  std::vector<Element> stack_;
  std::vector<Point> track_, route_, waypoints_;
  std::string token_;
  // Kept in expat's own count; fail_at converts them.
  std::uint64_t token_line_ = 0, token_column_ = 0;
  std::optional<Fault> fault_;
};

}  // namespace

Read read_xml(Start start) {
  XmlReader reader(start);
  bool going = reader.feed(start.first, false);
  while (going) {
    auto chunk = start.source.next();
    if (!chunk) return std::unexpected(unreadable(chunk.error()));
    // Expat keeps an unfinished tag between calls, so chunks may split the file anywhere and each
    // view is done with before the next one is fetched.
    going = reader.feed(*chunk, chunk->empty());
    if (chunk->empty()) break;
  }
  return reader.finish();
}

}  // namespace trovia::route_file::detail
