#include "core/route.hpp"

#include <cmath>

#include "core/location.hpp"
#include "core/phones.hpp"
#include "core/walk.hpp"
#include "tethra/services/core_device/location_service.hpp"

namespace trovia {
namespace {

// Route thinning's earth: a sphere of this diameter. The wander and the joystick step on a flat
// 111320 m per degree instead (metres_per_degree); each is what its command is defined by.
constexpr double earth_diameter_m = 12742000.0;
constexpr double degree_to_radian = 0.017453292519943295;
constexpr double minimum_spacing_m = 3.0;
// The cap's index range is divided by one less than the cap, so that the kept indices reach the end.
constexpr std::size_t cap_divisor = route_point_cap - 1;

bool on_map(Point p) {
  // Written so that a coordinate that is not a number fails too.
  return std::abs(p.latitude) <= 90.0 && std::abs(p.longitude) <= 180.0;
}

// The haversine distance with the cosine of the first point's latitude already known: thin
// compares many points against the same last kept point.
double haversine_from(Point q, double cos_q, Point p) {
  const double phi_q = q.latitude * degree_to_radian;
  const double phi_p = p.latitude * degree_to_radian;
  const double d_phi = phi_p - phi_q;
  const double d_lambda = (p.longitude - q.longitude) * degree_to_radian;
  const double s_lambda = std::sin(d_lambda * 0.5);
  const double s_phi = std::sin(d_phi * 0.5);
  const double a = s_lambda * s_lambda * (std::cos(phi_p) * cos_q) + s_phi * s_phi;
  return std::asin(std::sqrt(a)) * earth_diameter_m;
}

// Keeps the indices 0, step, 2·step, ... of an over-long result, in place.
void cap(std::vector<Point>& points, Point last) {
  const std::size_t m = points.size() - 1;
  const std::size_t step = (m + cap_divisor - 1) / cap_divisor;
  std::size_t kept = 0;
  for (std::size_t i = 0; i <= m; i += step) points[kept++] = points[i];
  points.resize(kept);
  if (!(points.back() == last)) points.push_back(last);
}

}  // namespace

Result<void> check_route(std::span<const Point> route, double speed) {
  if (route.size() < 2 || !(speed > 0.0) || !std::isfinite(speed)) {
    return std::unexpected(Error::message("A route needs a start, an end and a speed."));
  }
  for (const Point& p : route) {
    if (!on_map(p)) return std::unexpected(Error::message("A route point is off the map."));
  }
  return {};
}

double haversine_distance(Point from, Point to) {
  return haversine_from(from, std::cos(from.latitude * degree_to_radian), to);
}

std::vector<Point> thin(std::span<const Point> route) {
  if (route.size() < 2) return {route.begin(), route.end()};
  std::vector<Point> result;
  result.reserve(route.size());
  result.push_back(route.front());
  double cos_last = std::cos(route.front().latitude * degree_to_radian);
  for (const Point& p : route.subspan(1, route.size() - 2)) {
    // A distance that is not a number fails the comparison and drops the point.
    if (haversine_from(result.back(), cos_last, p) >= minimum_spacing_m) {
      result.push_back(p);
      cos_last = std::cos(p.latitude * degree_to_radian);
    }
  }
  result.push_back(route.back());
  if (result.size() > route_point_cap) cap(result, route.back());
  return result;
}

tethra::plist::Dictionary route_scenario(std::span<const Point> route, double speed) {
  std::vector<tethra::core_device::Waypoint> waypoints;
  waypoints.reserve(route.size());
  for (const Point& p : route) waypoints.push_back({p.latitude, p.longitude});
  return tethra::core_device::route_scenario(waypoints, speed);
}

asio::awaitable<Result<void>> follow_route(std::string udid, std::vector<Point> route, double speed,
                                           Settings settings, std::function<void()> walk_started,
                                           Reporter reporter) {
  if (auto checked = check_route(route, speed); !checked) co_return checked;
  auto phone = co_await provider(udid, settings);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  std::vector<Point> thinned = thin(route);
  auto scenario = route_scenario(thinned, speed);
  ClassicStep walk = [thinned = std::move(thinned), speed, walk_started = std::move(walk_started),
                      reporter](tethra::SimulateLocation& service) {
    return walk_route(service, thinned, speed, walk_started, reporter);
  };
  co_return co_await run_location_action(**phone, std::string(tethra::core_device::start_location_simulation_action),
                                         std::move(scenario), std::move(walk), std::move(settings),
                                         std::move(reporter));
}

}  // namespace trovia
