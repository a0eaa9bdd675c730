#include "core/walk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace trovia {
namespace {

// How far a point lies off the segment: the detour through it, in metres.
double detour(Point a, Point b, Point p) {
  // Zero when p lies on the segment and growing as it leaves it; rounding can push it slightly
  // below zero, so callers test only an upper bound.
  return haversine_distance(a, p) + haversine_distance(p, b) - haversine_distance(a, b);
}

TEST(Walk, GreatCircleInterpolationStaysOnTheSegment) {
  struct Case {
    const char* name;
    Point from, to;
  };
  const Case cases[] = {
      {"short, north", {48.85, 2.35}, {48.8518, 2.35}},
      {"long, diagonal", {48.85, 2.35}, {40.7128, -74.006}},
      {"across the antimeridian", {10, 179.5}, {11, -179.5}},
      {"near the pole", {89.5, 0}, {89.5, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double length = haversine_distance(c.from, c.to);
    for (double fraction : {0.0, 0.1, 0.25, 0.5, 0.9, 1.0}) {
      const Point p = great_circle_point(c.from, c.to, fraction);
      EXPECT_LT(detour(c.from, c.to, p), 1e-3) << fraction;
      // Being on the segment is not enough: the point must also divide it in the asked proportion.
      // The tolerance grows with the length because rounding does.
      EXPECT_NEAR(haversine_distance(c.from, p), fraction * length, 1e-3 + length * 1e-9) << fraction;
    }
  }
  EXPECT_EQ(great_circle_point({1, 2}, {3, 4}, 0), (Point{1, 2}));
  EXPECT_EQ(great_circle_point({1, 2}, {3, 4}, 1), (Point{3, 4}));
}

TEST(Walk, OnePositionASecondAtTheSpeedEndingOnTheLastPoint) {
  const std::vector<Point> route = {{48.85, 2.35}, {48.8518, 2.35}, {48.8518, 2.35136}};
  const WalkPlan plan(route, 50);
  // By hand on the 6371 km sphere: 0.0018 degrees of meridian is 200.1509 m, and 0.00136 degrees of
  // the parallel at 48.8518 degrees is 0.00136 * pi / 180 * 6371000 * cos(48.8518 degrees) = 99.5075 m.
  const double length = 299.6583;
  EXPECT_NEAR(plan.length(), length, 1e-3);
  // 299.66 m at 50 m/s is 5.99 s: the last position comes in the sixth second.
  EXPECT_EQ(plan.last_second(), 6u);
  EXPECT_EQ(plan.at(0), route.front());
  for (std::uint64_t second = 1; second < plan.last_second(); ++second) {
    SCOPED_TRACE(second);
    const Point p = plan.at(second);
    const double walked = 50.0 * static_cast<double>(second);
    // On the first segment up to its length, on the second after.
    const double first = haversine_distance(route[0], route[1]);
    if (walked <= first) {
      EXPECT_LT(detour(route[0], route[1], p), 1e-6);
      EXPECT_NEAR(haversine_distance(route[0], p), walked, 1e-6);
    } else {
      EXPECT_LT(detour(route[1], route[2], p), 1e-6);
      EXPECT_NEAR(haversine_distance(route[1], p), walked - first, 1e-6);
    }
  }
  EXPECT_EQ(plan.at(plan.last_second()), route.back());
  EXPECT_EQ(plan.at(plan.last_second() + 5), route.back());
  EXPECT_EQ(plan.distance_at(plan.last_second()), plan.length());
}

TEST(Walk, RoutesWithoutLengthOrOfRepeatedPointsEndAtOnce) {
  const std::vector<Point> same = {{1, 1}, {1, 1}};
  const WalkPlan still(same, 5);
  EXPECT_EQ(still.last_second(), 0u);
  EXPECT_EQ(still.at(0), same.back());

  // A segment of no length inside the route is stepped over.
  const std::vector<Point> repeated = {{0, 0}, {0, 0.001}, {0, 0.001}, {0, 0.002}};
  const WalkPlan plan(repeated, 10);
  for (std::uint64_t s = 0; s <= plan.last_second(); ++s) {
    const Point p = plan.at(s);
    // A division by the zero length between the two equal points would give NaN here.
    EXPECT_TRUE(std::isfinite(p.latitude) && std::isfinite(p.longitude)) << s;
  }
}

TEST(Walk, AFastWalkIsTheStartThenTheEnd) {
  const std::vector<Point> route = {{0, 0}, {0, 0.001}};
  const WalkPlan plan(route, 1e6);
  // About 111 m at 1e6 m a second is a tiny fraction of a second, which rounds up to 1.
  EXPECT_EQ(plan.last_second(), 1u);
  EXPECT_EQ(plan.at(0), route.front());
  EXPECT_EQ(plan.at(1), route.back());
}

}  // namespace
}  // namespace trovia
