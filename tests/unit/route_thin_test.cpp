/*
 * Checks the path a route takes before it is sent: thin drops crowded points and caps the count,
 * check_route accepts or refuses the route and speed, and route_scenario turns them into a
 * property list. Test routes are built by stepping north along a meridian, where a distance in
 * metres converts directly to degrees of latitude. The spacing rule runs before the cap, and both
 * leave the first and last points in place.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/route.hpp"

namespace trovia {
namespace {

// Metres along a meridian per degree, on the sphere the distance uses.
constexpr double metres_per_degree = 12742000.0 / 2 * 0.017453292519943295;

// Only latitude changes, so the haversine distance back to p equals `metres` up to floating-point
// error. Nothing clamps at the pole, so callers stay well away from it.
Point north_of(Point p, double metres) { return {p.latitude + metres / metres_per_degree, p.longitude}; }

// `count` points, each 10 m north of the previous one.
std::vector<Point> spaced(std::size_t count) {
  // The starting point is there from the outset, so a count of 0 still yields one point.
  std::vector<Point> route{{10.0, 20.0}};
  while (route.size() < count) route.push_back(north_of(route.back(), 10.0));
  return route;
}

TEST(RouteDistance, HaversineOfKnownPoints) {
  EXPECT_NEAR(haversine_distance({0, 0}, north_of({0, 0}, 4.0)), 4.0, 1e-6);
  EXPECT_EQ(haversine_distance({48.85837, 2.294481}, {48.85837, 2.294481}), 0.0);
  // A quarter of the equator.
  EXPECT_NEAR(haversine_distance({0, 0}, {0, 90}), 12742000.0 * M_PI / 4, 1e-3);
}

TEST(RouteThin, InteriorPointsCloserThanThreeMetresAreDropped) {
  const Point start{45.0, 7.0};
  const Point end = north_of(start, 50.0);
  struct Case {
    const char* name;
    double middle_metres;
    std::size_t kept;
  };
  // The values sit just either side of 3 m instead of on it, because rounding in the degree
  // conversion could push an exact 3 m either way.
  const Case cases[] = {{"2 m", 2.0, 2}, {"4 m", 4.0, 3}, {"2.999 m", 2.999, 2}, {"3.001 m", 3.001, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> route{start, north_of(start, c.middle_metres), end};
    const auto thinned = thin(route);
    ASSERT_EQ(thinned.size(), c.kept);
    EXPECT_EQ(thinned.front(), start);
    EXPECT_EQ(thinned.back(), end);
  }
}

TEST(RouteThin, DistanceIsMeasuredFromTheLastKeptPoint) {
  // 1.1 m apart each: measured from the previous point none would be kept; measured from the
  // last kept one, every third is.
  std::vector<Point> route{{0, 0}};
  for (int i = 0; i < 10; ++i) route.push_back(north_of(route.back(), 1.1));
  // Half a degree is over 55 km, so this end point is kept in its own right. Index 10, only 1.1 m
  // past the kept index 9, is dropped.
  route.push_back({0.5, 0});
  const std::vector<Point> expected{route[0], route[3], route[6], route[9], route[11]};
  EXPECT_EQ(thin(route), expected);
}

// The second point is 0 m from the first and would fail the spacing rule, but it is the final
// point, so the route keeps both ends.
TEST(RouteThin, TwoIdenticalPointsAreBothKept) {
  const std::vector<Point> route{{1, 2}, {1, 2}};
  EXPECT_EQ(thin(route), route);
}

TEST(RouteThin, FinalPointIsKeptHoweverClose) {
  const Point start{0, 0};
  // The last two points are 0.5 m apart: the final point is added after the close one and does not
  // replace it.
  const std::vector<Point> route{start, north_of(start, 10), north_of(start, 10.5)};
  EXPECT_EQ(thin(route), route);
}

// Comparisons with NaN are false, so thin has to keep a point on a positive test of the distance.
// A test written as "drop if closer than 3 m" would let both NaN points through.
TEST(RouteThin, NotANumberDistanceDoesNotKeepThePoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point> route{{0, 0}, {nan, 0}, {0, nan}, {1, 1}};
  const auto thinned = thin(route);
  ASSERT_EQ(thinned.size(), 2u);
  EXPECT_EQ(thinned[0], route[0]);
  EXPECT_EQ(thinned[1], route[3]);
}

TEST(RouteThin, Cap) {
  struct Case {
    const char* name;
    std::size_t points;
    std::size_t step;
    std::size_t sent;
  };
  // The step is the smallest whose result, final point included, fits in 1500. For 3000 points,
  // step 2 gives 1500 indices ending at 2998, and the appended 2999 would make 1501, so step 3 is
  // used: 1000 indices up to 2997 plus the final point.
  const Case cases[] = {
      {"exactly the cap is unchanged", 1500, 1, 1500},
      {"one over: step 2, last index kept", 1501, 2, 751},
      {"3000: step 3, final point appended", 3000, 3, 1001},
      {"2999: step 2 reaches the end", 2999, 2, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points 10 m apart all pass the spacing rule, so only the cap shortens this route.
    const auto route = spaced(c.points);
    const auto thinned = thin(route);
    ASSERT_EQ(thinned.size(), c.sent);
    EXPECT_LE(thinned.size(), route_point_cap);
    // Covers the regular steps only; a final point appended off the step is covered by the check
    // on back().
    for (std::size_t i = 0; i * c.step < route.size(); ++i) EXPECT_EQ(thinned[i], route[i * c.step]) << i;
    EXPECT_EQ(thinned.back(), route.back());
  }
}

TEST(RouteThin, CapAppliesAfterDroppingClosePoints) {
  // 4000 points of which every other one is 1 m off: 2000 survive the spacing rule, then the cap
  // takes every second one.
  std::vector<Point> route;
  Point p{10, 20};
  for (int i = 0; i < 2000; ++i) {
    route.push_back(p);
    route.push_back(north_of(p, 1.0));
    p = north_of(p, 10.0);
  }
  const auto thinned = thin(route);
  EXPECT_LE(thinned.size(), route_point_cap);
  EXPECT_EQ(thinned.front(), route.front());
  EXPECT_EQ(thinned.back(), route.back());
  // The spacing rule leaves the even indices, and every second one of those starts 0, 4. Capping
  // first would take step 3 over 4000 points and put route[3] here.
  EXPECT_EQ(thinned[1], route[4]);
}

TEST(RouteCheck, Failures) {
  const std::string no_route = "A route needs a start, an end and a speed.";
  const std::string off_map = "A route point is off the map.";
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point> good{{1, 2}, {3, 4}};
  struct Case {
    const char* name;
    std::vector<Point> route;
    double speed;
    std::string text;  // empty: accepted
  };
  // Speed and point count are decided before any coordinate is looked at, so a lone point at
  // latitude 95 reports the missing end. The map limits are inclusive, and NaN or infinity counts
  // as off the map.
  const Case cases[] = {
      {"accepted", good, 1.5, ""},
      {"speed zero", good, 0.0, no_route},
      {"negative speed", good, -1.0, no_route},
      {"infinite speed", good, inf, no_route},
      {"not-a-number speed", good, nan, no_route},
      {"one point", {{1, 2}}, 1.0, no_route},
      {"no points", {}, 1.0, no_route},
      {"one point off the map reports the missing end", {{95, 2}}, 1.0, no_route},
      {"edges of the map", {{90, -180}, {-90, 180}}, 1.0, ""},
      {"latitude 90.000001", {{90.000001, 0}, {0, 0}}, 1.0, off_map},
      {"latitude -91", {{0, 0}, {-91, 0}}, 1.0, off_map},
      {"longitude 180.5", {{0, 0}, {0, 180.5}}, 1.0, off_map},
      {"not-a-number latitude", {{0, 0}, {nan, 0}}, 1.0, off_map},
      {"infinite longitude", {{0, -inf}, {0, 0}}, 1.0, off_map},
      {"bad speed is decided before the map", {{95, 0}, {0, 0}}, 0.0, no_route},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_route(c.route, c.speed);
    if (c.text.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), c.text);
    }
  }
}

TEST(RouteScenario, WaypointsThenSpeedThenPacing) {
  namespace plist = tethra::plist;
  const std::vector<Point> route{{1, 2}, {3, 4}, {5, 6}};
  const plist::Dictionary scenario = route_scenario(route, 0.7);
  ASSERT_EQ(scenario.size(), 3u);
  // Walking the iterator checks the order of the keys, which lookup by name would not show.
  auto entry = scenario.begin();
  EXPECT_EQ(entry->first, "waypoints");
  EXPECT_EQ((++entry)->first, "speed");
  EXPECT_EQ((++entry)->first, "pacing");

  const plist::Array* waypoints = scenario.get_array("waypoints");
  ASSERT_NE(waypoints, nullptr);
  ASSERT_EQ(waypoints->size(), 3u);
  EXPECT_EQ((*waypoints)[1], plist::Value(plist::Dictionary{{"latitude", 3.0}, {"longitude", 4.0}}));
  EXPECT_EQ(*scenario.get("speed"), plist::Value(0.7));
  EXPECT_EQ(*scenario.get("pacing"),
            plist::Value(plist::Dictionary{{"distance", plist::Dictionary{{"_0", 5.0}}}}));
}

}  // namespace
}  // namespace trovia
