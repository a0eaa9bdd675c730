#include "core/wander.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace trovia {
namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double degree_to_radian = 0.017453292519943295;
// Near the poles a degree of longitude shrinks to nothing; the floor keeps the scale finite.
constexpr double smallest_cosine = 0.01;
constexpr double short_step_probability = 0.2;
constexpr double leash_m = 40.0;

double step_length(Xorshift64& rng) {
  const double kind = rng.draw();
  const double u = rng.draw();
  // One step in five is 3.5 to 6 m long, the others 8 to 22 m.
  return kind < short_step_probability ? u * 2.5 + 3.5 : u * 14.0 + 8.0;
}

Offset advance(Offset from, double length, double heading) {
  return {from.east + length * std::cos(heading), from.north + length * std::sin(heading)};
}

double wrap_longitude(double degrees) {
  // 540 is the half turn that the last line takes off again plus a full turn: 181 becomes 721,
  // then 1, then -179. The result lies in [-180, 180), so 180 itself comes out as -180.
  double r = std::fmod(degrees + 540.0, 360.0);
  if (r < 0) r += 360.0;
  return r - 180.0;
}

double clamp_latitude(double degrees) {
  if (degrees < -90.0) degrees = -90.0;
  if (degrees > 90.0) degrees = 90.0;
  return degrees;
}

}  // namespace

std::uint64_t wander_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 1;
  return static_cast<std::uint64_t>(ns) | 1u;
}

std::vector<Point> wander_route_seeded(double latitude, double longitude, std::uint64_t seed,
                                       std::vector<Offset>* offsets) {
  Xorshift64 rng(seed);
  double heading = rng.draw() * two_pi;
  const double east_scale = std::max(std::cos(latitude * degree_to_radian), smallest_cosine) * metres_per_degree;

  std::vector<Point> route;
  route.reserve(wander_route_length);
  route.push_back({latitude, longitude});
  if (offsets) offsets->reserve(offsets->size() + wander_route_length - 1);

  Offset offset;
  while (route.size() < wander_route_length) {
    const double length = step_length(rng);
    heading = (rng.draw() * 2.0 - 1.0) + heading;
    Offset candidate = advance(offset, length, heading);
    // A step that would leave the leash is turned back towards the start; such a step cannot
    // leave the circle, so it is taken without a second look.
    if (std::hypot(candidate.east, candidate.north) > leash_m) {
      // offset is still the last accepted position, so its negation points at the start. From 40 m
      // out, 22 m at the widest turn of 0.8 radians ends about 29 m from the start.
      const double back = std::atan2(-offset.north, -offset.east);
      heading = rng.draw() * 1.6 - 0.8 + back;
      candidate = advance(offset, length, heading);
    }
    offset = candidate;
    if (offsets) offsets->push_back(offset);
    route.push_back({clamp_latitude(latitude + offset.north / metres_per_degree),
                     wrap_longitude(longitude + offset.east / east_scale)});
  }
  return route;
}

std::vector<Point> wander_route(double latitude, double longitude) {
  return wander_route_seeded(latitude, longitude, wander_seed());
}

}  // namespace trovia
