#pragma once
// Route following: the phone plays a whole route by itself once it has accepted it as one
// location-simulation scenario, so the tool only checks, thins and hands it over.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/settings.hpp"
#include "tethra/plist/value.hpp"

namespace trovia {

// Decimal degrees, latitude first.
struct Point {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const Point&) const = default;
};

// The largest number of points handed to the phone: it keeps the scenario message small.
inline constexpr std::size_t route_point_cap = 1500;

// Checks the route and the speed before anything is contacted; the first failing rule decides.
Result<void> check_route(std::span<const Point> route, double speed);

// Great-circle distance in metres on a sphere of diameter 12742 km.
double haversine_distance(Point from, Point to);

// Drops interior points closer than 3 m to the last point kept, then caps the result at
// route_point_cap points. The first and the last point of the route are always kept.
std::vector<Point> thin(std::span<const Point> route);

// The input of the start-simulation action for these points (tethra::core_device::route_scenario).
tethra::plist::Dictionary route_scenario(std::span<const Point> route, double speed);

// Hands the route to the phone with this UDID; returns when the phone has accepted it. Like every
// phone operation it owns its arguments: the command's time limit may abandon it while it runs.
// A phone before iOS 17 cannot play a route: the tool walks it on the phone's behalf and returns
// when the last point is set. `walk_started` is called when that walk begins.
asio::awaitable<Result<void>> follow_route(std::string udid, std::vector<Point> route, double speed,
                                           Settings settings, std::function<void()> walk_started = {},
                                           Reporter reporter = {});

}  // namespace trovia
