#pragma once
// The wander route: a random walk on a 40-metre leash around a start point, produced up front
// so that the phone can play it as one scenario.
#include <cstdint>
#include <vector>

#include "core/route.hpp"

namespace trovia {

// The wander's earth, which the joystick shares: metres in one degree of latitude, the flat
// figure that the wander's steps are defined by. Route thinning measures on a sphere instead
// (haversine_distance); both are part of what each command does, so both stay.
inline constexpr double metres_per_degree = 111320.0;

inline constexpr std::size_t wander_route_length = 1500;

// xorshift64 with the shift triple 13, 7, 17. Every draw steps first, then reads the new state.
class Xorshift64 {
 public:
  explicit Xorshift64(std::uint64_t state) : state_(state) {}
  std::uint64_t step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // The top 53 bits as a fraction in [0, 1).
  double draw() { return static_cast<double>(step() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Nanoseconds since the Unix epoch with the lowest bit set, so that the state is never zero;
// 1 when the clock reads earlier than the epoch.
std::uint64_t wander_seed();

// East and north metres from the start point.
struct Offset {
  double east = 0;
  double north = 0;
};

// The route from a generator seeded with `seed`. When `offsets` is given, it receives the offset
// of every generated point (the start point has none).
std::vector<Point> wander_route_seeded(double latitude, double longitude, std::uint64_t seed,
                                       std::vector<Offset>* offsets = nullptr);

// wander_route_length points, the first being the start point exactly as given. Never fails and
// checks nothing: an off-map start is the route check's business.
std::vector<Point> wander_route(double latitude, double longitude);

}  // namespace trovia
