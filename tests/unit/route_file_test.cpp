// Route files shaped like the exports of watches, planners and map editors, and broken ones with
// the sentence each one earns.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/route_file/route_file.hpp"

namespace trovia::route_file {
namespace {

// Binary mode keeps CRLF and byte-order marks as they are on disk. A file that can't be opened
// gives an empty string instead of an error, so callers have to check for that.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TROVIA_TEST_DATA_DIR) + "/route_files/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hands the whole text over as a single piece, the baseline that the split reads are compared
// with.
std::expected<RouteFile, Fault> read_whole(std::string_view text) {
  PiecesSource source({text});
  return read_route(source);
}

// The reader's answer as one sentence, or the points, for comparing two reads.
std::string outcome(const std::expected<RouteFile, Fault>& read) {
  // Both results become text, so a read that fails and one that succeeds can be compared with a
  // plain ==. The fixed name "f" matches the sentences in the tables below.
  if (!read) return describe(read.error(), "f");
  std::string out;
  // std::to_string keeps six decimals, so this comparison is coarser than the one on the points
  // themselves, and it leaves the format out.
  for (const Point& p : read->points) out += std::to_string(p.latitude) + "," + std::to_string(p.longitude) + " ";
  return out;
}

// Points are written latitude first, whatever order the file uses.
struct GoodCase {
  const char* name;
  std::string text;
  Format format;
  std::vector<Point> points;
};

// Shared by the whole-file test and the split test, so a case added here is covered by both.
// GeoJSON and KML put longitude first, so [[1,2],[3,4]] is expected as {2, 1}, {4, 3}, and the
// third number of [7,8,9] is dropped to give {8, 7}. Text lines already hold latitude first, so
// "1,2" stays {1, 2}. Where a file mixes kinds, the expected points also show which are left out:
// the MultiPoint at [9,9] adds nothing to the collection's line and single point.
std::vector<GoodCase> good_cases() {
  return {
      {"watch GPX: two segments, extensions, a waypoint before the track",
       fixture("watch.gpx"),
       Format::Gpx,
       {{48.858370, 2.294481}, {48.858500, 2.294700}, {48.859000, 2.295500}, {-48.859400, -2.296100}}},
      {"planner GPX route: route points, waypoints left out",
       fixture("planner_route.gpx"),
       Format::Gpx,
       {{45.07, 7.68}, {45.0712, 7.6855}, {45.0731, 7.6902}}},
      {"GPX 1.0 with waypoints only", fixture("waypoints.gpx"), Format::Gpx,
       {{51.5007, -0.1246}, {51.5033, -0.1195}, {51.5081, -0.0759}}},
      {"GPX with a namespace prefix", fixture("prefixed.gpx"), Format::Gpx, {{10.5, 20.25}, {10.6, 20.35}}},
      {"GPX with a byte-order mark and CRLF", fixture("bom.gpx"), Format::Gpx, {{1.5, 2.5}, {1.6, 2.6}}},
      {"map editor FeatureCollection: LineString, Points, a Polygon left out",
       fixture("map_editor.geojson"),
       Format::GeoJson,
       {{52.5163, 13.3777}, {52.5169, 13.3801}, {52.5172, 13.3830}, {52.5180, 13.3900}, {52.5200, 13.4000}}},
      {"GeoJSON with a byte-order mark", fixture("bom.geojson"), Format::GeoJson, {{1.5, 2.5}, {1.6, 2.6}}},
      {"GeoJSON MultiLineString joins its lines",
       R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[5,6],[7,8,9]]]})",
       Format::GeoJson,
       {{2, 1}, {4, 3}, {6, 5}, {8, 7}}},
      {"GeoJSON Feature whose coordinates come before its type",
       R"({"geometry":{"coordinates":[[1,2],[3,4]],"type":"LineString"},"properties":null,"type":"Feature"})",
       Format::GeoJson,
       {{2, 1}, {4, 3}}},
      {"GeoJSON GeometryCollection in order",
       R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[0.5,-1]},)"
       R"({"type":"LineString","coordinates":[[1,2],[3,4]]},{"type":"MultiPoint","coordinates":[[9,9]]}]})",
       Format::GeoJson,
       {{-1, 0.5}, {2, 1}, {4, 3}}},
      {"GeoJSON with a bbox and foreign members",
       R"({"type":"LineString","bbox":[1,2,3,4],"title":{"coordinates":[7]},"coordinates":[[1,2],[3e0,-4.5E-1]]})",
       Format::GeoJson,
       {{2, 1}, {-0.45, 3}}},
      {"KML Placemark with a LineString (its Point left out)",
       fixture("placemark.kml"),
       Format::Kml,
       {{37.42228990140251, -122.0822035425683}, {37.4221, -122.0848}, {37.4219, -122.0861}, {37.4213, -122.0875}}},
      {"KML gx:Track", fixture("track.kml"), Format::Kml,
       {{37.371915, -122.207881}, {37.373288, -122.205712}, {37.373939, -122.204678}}},
      {"text with a header, comments and blank lines", fixture("points.txt"), Format::Text,
       {{35.6586, 139.7454}, {35.6595, 139.7460}, {35.6604, 139.7472}}},
      {"text with CRLF and no final line end", fixture("crlf.txt"), Format::Text,
       {{40.7484, -73.9857}, {40.7505, -73.9934}, {40.7527, -73.9772}}},
      {"text without a header, after blank lines", "\n\n  1,2\n3,4\n", Format::Text, {{1, 2}, {3, 4}}},
      {"text on the edges of the map", "90,-180\n-90,180\n", Format::Text, {{90, -180}, {-90, 180}}},
  };
}

TEST(RouteFileRead, CommonExportsGiveTheirPointsInOrder) {
  for (const auto& c : good_cases()) {
    SCOPED_TRACE(c.name);
    // Catches a fixture that is missing or could not be opened, which would otherwise show up as a
    // puzzling complaint about a file without points.
    ASSERT_FALSE(c.text.empty());
    auto read = read_whole(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a successful read.
    ASSERT_TRUE(read) << describe(read.error(), "f");
    EXPECT_EQ(read->format, c.format);
    EXPECT_EQ(read->points, c.points);
  }
}

// Stream readers fail where a chunk ends: every file gives the same answer split at any byte,
// and fed one byte at a time.
TEST(RouteFileRead, AnySplitOfTheFileGivesTheSameAnswer) {
  for (const auto& c : good_cases()) {
    SCOPED_TRACE(c.name);
    // The answer to the unsplit read is the reference, so this test checks only that splitting
    // changes nothing; whether the answer is right is settled by the test above.
    const std::string whole = outcome(read_whole(c.text));
    const std::string_view text = c.text;
    // Both pieces are non-empty, since cut stops one short of the size. A file of n bytes is read
    // n - 1 times here, so the cost grows with the square of its size and large fixtures would
    // slow the test down.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      PiecesSource source({text.substr(0, cut), text.substr(cut)});
      // Fatal, so a reader that breaks at many cuts reports the first one instead of hundreds.
      ASSERT_EQ(outcome(read_route(source)), whole) << "cut at " << cut;
    }
    // The hardest split: each tag, number, multi-byte mark and CRLF pair is broken at every place
    // it can be. The views point into c.text, which outlives the read.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
    PiecesSource source(bytes);
    EXPECT_EQ(outcome(read_route(source)), whole);
  }
}

TEST(RouteFileRead, BrokenFilesNameTheirFault) {
  // The sentence is compared whole, so a change of wording or position in describe() has to be
  // repeated here.
  struct Case {
    const char* name;
    std::string text;
    std::string sentence;
  };
  // Lines and columns start at 1, and a tab counts as one column. XML element faults point at the
  // opening "<": two spaces before <trkpt give column 3. A fault found when a GeoJSON position
  // ends points at its closing bracket: in "coordinates":[[1,2],[3]] that is column 24. Faults in
  // text files name the line alone, and faults of the file as a whole name no place. The PNG bytes
  // need an explicit length of 16 because they contain zeros, and "\xEF\xBB" is a separate literal
  // so that the 1 after it isn't taken as another hex digit.
  const std::vector<Case> cases = {
      {"trkpt without lat", "<gpx>\n<trk><trkseg>\n  <trkpt lon=\"2\"/>\n</trkseg></trk></gpx>",
       "f, line 3, column 3: the trkpt has no lat."},
      {"trkpt latitude not a number", "<gpx><trk><trkseg><trkpt lat=\"4x\" lon=\"2\"/></trkseg></trk></gpx>",
       "f, line 1, column 19: the trkpt's lat is not a number."},
      {"trkpt latitude nan", "<gpx><trk><trkseg><trkpt lat=\"nan\" lon=\"2\"/></trkseg></trk></gpx>",
       "f, line 1, column 19: the trkpt's lat is not a number."},
      {"rtept off the map", "<gpx><rte>\n<rtept lat=\"1\" lon=\"180.5\"/></rte></gpx>",
       "f, line 2, column 1: the rtept's longitude 180.5 is off the map."},
      {"waypoint latitude off the map after the track",
       "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1\" lon=\"3\"/></trkseg></trk>\n"
       "<wpt lat=\"-91\" lon=\"0\"/></gpx>",
       "f, line 2, column 1: the wpt's latitude -91 is off the map."},
      {"mismatched XML tags", "<gpx>\n<trk></rte></gpx>", "f, line 2, column 8: bad XML: mismatched tag."},
      {"GPX cut short", "<?xml version=\"1.0\"?>\n<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/>",
       "f, line 2, column 43: bad XML: no element found."},
      {"KML tuple latitude not a number",
       "<kml><Placemark><LineString><coordinates>\n 1,2 3,north,0\n</coordinates></LineString></Placemark></kml>",
       "f, line 2, column 6: a coordinates tuple's latitude is not a number."},
      {"KML tuple with one number", "<kml><LineString><coordinates>1,2\n\t\t5</coordinates></LineString></kml>",
       "f, line 2, column 3: a coordinates tuple is not \"lon,lat\" or \"lon,lat,alt\"."},
      {"KML tuple with four numbers", "<kml><LineString><coordinates>1,2,3,4 5,6</coordinates></LineString></kml>",
       "f, line 1, column 31: a coordinates tuple is not \"lon,lat\" or \"lon,lat,alt\"."},
      {"gx:coord with one number",
       "<kml><gx:Track><gx:coord>1 2 3</gx:coord>\n<gx:coord>7</gx:coord></gx:Track></kml>",
       "f, line 2, column 1: a gx:coord is not \"lon lat alt\"."},
      {"GeoJSON position with one number", "{\"type\":\"LineString\",\n\"coordinates\":[[1,2],[3]]}",
       "f, line 2, column 24: a position holds only one number."},
      {"GeoJSON position holding a string", "{\"type\":\"LineString\",\"coordinates\":[[1,2],[\"3\",4]]}",
       "f, line 1, column 46: a position holds something that is not a number."},
      {"GeoJSON latitude off the map", "{\"type\":\"LineString\",\"coordinates\":[[1,2],[3,91]]}",
       "f, line 1, column 48: a position's latitude 91 is off the map."},
      {"GeoJSON LineString with a single position",
       "{\"type\":\"LineString\",\n  \"coordinates\":[1,2]}",
       "f, line 2, column 17: the coordinates of a LineString are not a list of positions."},
      {"GeoJSON positions nested unevenly", "{\"type\":\"MultiLineString\",\"coordinates\":[[[1,2]],[3,4]]}",
       "f, line 1, column 54: the positions of the coordinates nest unevenly."},
      {"GeoJSON syntax error", "{\"type\":\"LineString\",\n\"coordinates\":[[1,2],[3,4]]]}",
       "f, line 2, column 28: bad JSON: syntax error while parsing object - unexpected ']'."},
      {"GeoJSON cut short", "{\"type\":\"LineString\",\"coordinates\":[[1,2],[3,",
       "f, line 1, column 45: bad JSON: syntax error while parsing value - unexpected end of input."},
      {"text with a latitude that is not a number", "lat,lon\n1,2\nabc,3\n",
       "f, line 3: the latitude is not a number."},
      {"text with a line without comma", "1,2\n\n3 4\n", "f, line 3: \"lat,lon\" expected."},
      {"text off the map", "# trip\n95,3\n1,2\n", "f, line 2: the latitude 95 is off the map."},
      {"one point", "<gpx><wpt lat=\"1\" lon=\"2\"/></gpx>", "f holds only one point; a route needs at least two."},
      {"an empty file", "", "f holds no point; a route needs at least two."},
      {"blank lines and a byte-order mark only", "\xEF\xBB\xBF\n \n", "f holds no point; a route needs at least two."},
      {"a GeoJSON Polygon only", "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,0],[0,0]]]}",
       "f holds no point; a route needs at least two."},
      {"a TCX file", "<?xml version=\"1.0\"?>\n<TrainingCenterDatabase><Activities/></TrainingCenterDatabase>",
       "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"JSON that is not GeoJSON", "{\"route\":[[1,2],[3,4]]}",
       "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      // Expat still reports the end of an empty element whose start was refused.
      {"an empty root of another kind", "<kmLineS/><x", "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"a JSON array", "[[1,2],[3,4]]", "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"a binary file", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"a spreadsheet of other columns", "name,lat,lon\nhome,1,2\n",
       "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"a broken byte-order mark", "\xEF\xBB" "1,2\n3,4\n", "f is not a GPX, GeoJSON, KML or \"lat,lon\" text file."},
      {"a line without end longer than 4096 bytes", "1,2\n3,4\n" + std::string(5000, '5'),
       "f, line 3: the line is longer than 4096 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_whole(c.text);
    // Must be fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(describe(read.error(), "f"), c.sentence);
    // The same sentence when the file comes a byte at a time.
    std::vector<std::string_view> bytes;
    // Indexed through a string_view, since substr on the string itself would return temporaries
    // and leave the views dangling.
    for (std::size_t i = 0; i < c.text.size(); ++i) bytes.push_back(std::string_view(c.text).substr(i, 1));
    PiecesSource source(bytes);
    // Positions must be counted across pieces, not within them, for the sentence to match. A read
    // that wrongly succeeds gives a list of points here and fails the comparison as well.
    EXPECT_EQ(outcome(read_route(source)), c.sentence);
  }
}

// Leading blank lines are taken off before a reader sees the file; its line numbers still count them.
TEST(RouteFileRead, LineNumbersCountLeadingBlankLines) {
  // Only whole blank lines are skipped without a trace in the column: the two spaces before <gpx>
  // still count, so <wpt starts at 2 + 5 + 1 = 8.
  EXPECT_EQ(outcome(read_whole("\n\n  <gpx><wpt lon=\"1\"/></gpx>")), "f, line 3, column 8: the wpt has no lat.");
  EXPECT_EQ(outcome(read_whole("\n{\"type\":\"Point\",\"coordinates\":[1]}")),
            "f, line 2, column 33: a position holds only one number.");
}

// Delivers one piece and then an I/O error on each later call. It never signals a normal end, so a
// reader that keeps asking is bound to meet the error.
class FailingSource final : public ChunkSource {
 public:
  // Keeps a view, not a copy; the string literals passed in live for the whole program.
  explicit FailingSource(std::string_view first) : first_(first) {}
  std::expected<std::string_view, std::error_code> next() override {
    if (!sent_) {
      sent_ = true;
      return first_;
    }
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }

 private:
  std::string_view first_;
  bool sent_ = false;
};

TEST(RouteFileRead, AReadFailureAnywhereMakesTheFileUnreadable) {
  // The failure comes before anything is known, and then in the middle of a GPX, a GeoJSON and a
  // text file. Each beginning would earn another sentence if the error were taken for the end of
  // the file: "1,2\n" holds only one point, and the GPX and JSON are cut short. With "" the
  // expected error can only come from a second call to next(), so an empty piece alone must not
  // settle the answer.
  for (std::string_view first : {"", "<gpx><trk>", "{\"type\":", "1,2\n"}) {
    SCOPED_TRACE(first);
    FailingSource source(first);
    auto read = read_route(source);
    ASSERT_FALSE(read);
    // The part after the colon is the system's text for io_error as Linux words it; other
    // platforms may phrase it differently.
    EXPECT_EQ(describe(read.error(), "f"), "Can't read f: Input/output error.");
  }
}

TEST(RouteFileRead, FilesThatCannotBeOpened) {
  const auto dir = std::filesystem::temp_directory_path();
  // Relies on no file of this name being in the temporary directory.
  auto missing = read_route_file((dir / "trovia-no-such-route.gpx").string());
  ASSERT_FALSE(missing);
  // The name shown is the one given to describe(), not the path that was opened, so the expected
  // sentence does not depend on where the temporary directory is.
  EXPECT_EQ(describe(missing.error(), "r.gpx"), "Can't read r.gpx: No such file or directory.");
  // On Linux a directory can be opened for reading and fails only at the first read, so checking
  // the open alone would not be enough to get this sentence.
  auto folder = read_route_file(dir.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(describe(folder.error(), "d"), "Can't read d: Is a directory.");
}

}  // namespace
}  // namespace trovia::route_file
