/*
 * Checks the random generator behind the wander route and then the routes built from it. A seed
 * fixes the whole route, so the tests can run wander_route_seeded and ask for the metre offsets
 * that each point after the start was made from. Those offsets are checked against the leash and
 * step limits, then converted to degrees again to check the points, including at the date line and
 * near the pole.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/wander.hpp"

namespace trovia {
namespace {

const std::uint64_t seeds[] = {1, 0x9e3779b97f4a7c15u, 1765877000123456789u, 0xffffffffffffffffu, 42 | 1};

TEST(WanderGenerator, XorshiftStepFromOne) {
  Xorshift64 rng(1);
  // Follows from shifts of 13 left, 7 right and 17 left: 1 becomes 8193, then 8257, then
  // 1082269761.
  EXPECT_EQ(rng.step(), 1082269761u);
}

// The divisor is 2^53, and 53 bits fit a double exactly, so the largest draw stays below 1. From
// seed 1 the first draw is 528452 / 2^53.
TEST(WanderGenerator, DrawsAreFractionsOfTheTop53Bits) {
  Xorshift64 rng(1);
  // The draw uses the stepped state, not the seed.
  EXPECT_EQ(rng.draw(), static_cast<double>(1082269761u >> 11) / 9007199254740992.0);
  for (int i = 0; i < 10000; ++i) {
    const double u = rng.draw();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(WanderGenerator, ClockSeedIsNeverEven) {
  // An odd seed cannot be zero, a state that xorshift would never leave.
  EXPECT_EQ(wander_seed() & 1u, 1u);
}

TEST(WanderRoute, StartsExactlyAtTheInputAndHas1500Points) {
  struct Case {
    const char* name;
    Point start;
  };
  const Case cases[] = {
      {"Paris", {48.85837, 2.294481}},
      {"off the map", {95.0, 0.0}},
      {"south pole", {-90.0, -180.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = wander_route(c.start.latitude, c.start.longitude);
    ASSERT_EQ(route.size(), wander_route_length);
    // Exact equality: the start is returned as given, even at latitude 95, with no clamping or
    // wrapping.
    EXPECT_EQ(route.front(), c.start);
  }
}

TEST(WanderRoute, SameSeedSameRoute) {
  EXPECT_EQ(wander_route_seeded(48.85837, 2.294481, 12345), wander_route_seeded(48.85837, 2.294481, 12345));
  EXPECT_NE(wander_route_seeded(48.85837, 2.294481, 12345), wander_route_seeded(48.85837, 2.294481, 12347));
}

TEST(WanderRoute, StaysOnTheLeashWithStepsOf3_5To22Metres) {
  for (std::uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    std::vector<Offset> offsets;
    const auto route = wander_route_seeded(48.85837, 2.294481, seed, &offsets);
    // The start has no offset, so offsets[i] belongs to route[i + 1].
    ASSERT_EQ(offsets.size(), route.size() - 1);
    Offset previous;
    for (const Offset& o : offsets) {
      ASSERT_LE(std::hypot(o.east, o.north), 40.0 + 1e-9);
      const double step = std::hypot(o.east - previous.east, o.north - previous.north);
      ASSERT_GE(step, 3.5 - 1e-9);
      ASSERT_LE(step, 22.0 + 1e-9);
      previous = o;
    }
  }
}

TEST(WanderRoute, PointsFollowTheirOffsets) {
  std::vector<Offset> offsets;
  const Point start{48.85837, 2.294481};
  const auto route = wander_route_seeded(start.latitude, start.longitude, 7, &offsets);
  // Metres in a degree of longitude at the start's latitude, about 73.2 km here. The scale is
  // taken once from the start, not anew at each point.
  const double east_scale = std::cos(start.latitude * 0.017453292519943295) * 111320.0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_NEAR(route[i + 1].latitude, start.latitude + offsets[i].north / 111320.0, 1e-12);
    ASSERT_NEAR(route[i + 1].longitude, start.longitude + offsets[i].east / east_scale, 1e-12);
  }
}

TEST(WanderRoute, WrapsAtTheDateLine) {
  std::vector<Offset> offsets;
  const auto route = wander_route_seeded(0.0, 179.9999, 1, &offsets);
  // 0.0001 degree at the equator is about 11 m, well inside the leash.
  std::size_t wrapped = 0;
  for (std::size_t i = 1; i < route.size(); ++i) {
    const double lon = route[i].longitude;
    ASSERT_GE(lon, -180.0);
    ASSERT_LT(lon, 180.0);
    // Rebuilds the longitude before wrapping: 20 m east gives about 180.00008, which must come
    // back as -179.99992.
    const bool past_180 = 179.9999 + offsets[i - 1].east / 111320.0 >= 180.0;
    if (past_180) {
      ++wrapped;
      EXPECT_LT(lon, -179.999);
    } else {
      EXPECT_GT(lon, 179.999);
    }
  }
  // Both sides of the line must occur, or one of the branches above would have checked nothing.
  EXPECT_GT(wrapped, 0u);
  EXPECT_LT(wrapped, route.size() - 1);
}

TEST(WanderRoute, NearThePoleTheLongitudeScaleIsFloored) {
  std::vector<Offset> offsets;
  const auto route = wander_route_seeded(89.99, 10.0, 1, &offsets);
  // cos(89.99°) is below 0.01, so a degree of longitude counts as 1113.2 m.
  for (std::size_t i = 1; i < route.size(); ++i) {
    ASSERT_LE(route[i].latitude, 90.0);
    // Without the floor, 40 m east would be about 2 degrees here; with it, about 0.036.
    ASSERT_NEAR(route[i].longitude, 10.0 + offsets[i - 1].east / 1113.2, 1e-9);
  }
}

TEST(WanderRoute, LatitudeIsClampedAtThePole) {
  std::vector<Offset> offsets;
  // 0.0001 degree of latitude is about 11 m: some points would pass the pole.
  const auto route = wander_route_seeded(89.9999, 0.0, 1, &offsets);
  std::size_t clamped = 0;
  for (std::size_t i = 1; i < route.size(); ++i) {
    ASSERT_LE(route[i].latitude, 90.0);
    if (offsets[i - 1].north / 111320.0 + 89.9999 > 90.0) {
      ++clamped;
      // 20 m north would give about 90.00008, which is cut to exactly 90 and not reflected over
      // the pole.
      EXPECT_EQ(route[i].latitude, 90.0);
    }
  }
  EXPECT_GT(clamped, 0u);
}

}  // namespace
}  // namespace trovia
