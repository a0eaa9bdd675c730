/*
 * Pins the wording and rounding of the text and GeoJSON that describe a route. Hand-built
 * summaries drive the text checks, while the GeoJSON check takes its summary from summarize and
 * then overrides the length so the printed figures are known. Durations follow from length divided
 * by speed.
 */
#include <gtest/gtest.h>

#include "core/route_preview.hpp"

namespace trovia {
namespace {

TEST(RoutePreview, DurationsAreRoundedToWhatAPersonReads) {
  // Rounding comes before the choice of unit: 59.6 s becomes 60 s and reads as 1 min, and 3599 s
  // is 59.98 min, which reads as 1 h 0 min.
  const std::pair<double, const char*> cases[] = {
      {0.2, "about 0 s"},          {44.6, "about 45 s"},       {59.4, "about 59 s"},
      {59.6, "about 1 min"},       {2285.7, "about 38 min"},   {3569, "about 59 min"},
      {3599, "about 1 h 0 min"},   {27840, "about 7 h 44 min"}, {90000, "about 25 h 0 min"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(about_duration(seconds), text);
  }
}

TEST(RoutePreview, SummaryLines) {
  EXPECT_EQ(summary_line({1001, 3000, 3200, 1.4}, false),
            "The phone walks 1001 points (3000 before thinning), 3.2 km at 1.4 m/s: about 38 min.");
  EXPECT_EQ(summary_line({2, 2, 420.4, 0.7}, true), "The phone would walk 2 points, 420 m at 0.7 m/s: about 10 min.");
  // 27642 s is 460.7 min; truncating instead of rounding would give 7 h 40 min.
  EXPECT_EQ(summary_line({1500, 1500, 19349.5, 0.7}, false),
            "The phone walks 1500 points, 19.3 km at 0.7 m/s: about 7 h 41 min.");
}

TEST(RoutePreview, GeoJsonHasTheLineTheEndsAndTheFigures) {
  const std::vector<Point> route{{48.85837, 2.294481}, {48.86, -2.5}};
  RouteSummary summary = summarize(route, 7, 1.4);
  EXPECT_EQ(summary.sent, 2u);
  EXPECT_NEAR(summary.length_m, haversine_distance(route[0], route[1]), 1e-9);
  // With a fixed length the output is predictable: 1234.56 / 1.4 gives 881.8 s.
  summary.length_m = 1234.56;
  EXPECT_EQ(preview_geojson(route, summary),
            "{\"type\":\"FeatureCollection\",\"features\":[\n"
            "{\"type\":\"Feature\",\"properties\":{\"speed\":1.4,\"length\":1234.6,\"duration\":881.8},"
            "\"geometry\":{\"type\":\"LineString\",\"coordinates\":[[2.294481,48.85837],[-2.5,48.86]]}},\n"
            "{\"type\":\"Feature\",\"properties\":{\"name\":\"start\"},\"geometry\":{\"type\":\"Point\",\"coordinates\":[2.294481,48.85837]}},\n"
            "{\"type\":\"Feature\",\"properties\":{\"name\":\"end\"},\"geometry\":{\"type\":\"Point\",\"coordinates\":[-2.5,48.86]}}\n"
            "]}\n");
}

}  // namespace
}  // namespace trovia
