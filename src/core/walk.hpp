#pragma once
// The route played by the tool, for phones that cannot play one: one position a second, moved
// along the route at the speed, on one connection to the phone's location service.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/route.hpp"

namespace tethra {
class SimulateLocation;
}

namespace trovia {

// The point at `fraction` of the great-circle arc from `from` to `to`: never off the segment.
Point great_circle_point(Point from, Point to, double fraction);

// Where the walk stands at each whole second.
class WalkPlan {
 public:
  // The route is borrowed and must hold at least one point; the speed is in metres a second and
  // greater than zero.
  WalkPlan(std::span<const Point> route, double speed);

  double length() const { return cumulative_.back(); }
  // The second at which the last point is reached: positions go out at 0, 1, ..., last_second().
  std::uint64_t last_second() const { return last_second_; }
  // Metres walked at that second, the length from last_second() on.
  double distance_at(std::uint64_t second) const;
  // The position at that second; exactly the last point from last_second() on.
  Point at(std::uint64_t second) const;

 private:
  std::span<const Point> route_;
  std::vector<double> cumulative_;  // metres from the start to each point
  double speed_;
  std::uint64_t last_second_ = 0;
};

// Walks the thinned route on an open service connection: returns after the last point was sent.
// `started` is called once the walk begins, so that a caller's time limit stops counting there.
asio::awaitable<Result<void>> walk_route(tethra::SimulateLocation& service, std::vector<Point> thinned, double speed,
                                         std::function<void()> started = {}, Reporter reporter = {});

}  // namespace trovia
