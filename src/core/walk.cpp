#include "core/walk.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/progress_line.hpp"
#include "tethra/services/simulate_location.hpp"

namespace trovia {
namespace {

constexpr double degree = 3.14159265358979323846 / 180.0;

struct Vector {
  double x, y, z;
};

Vector unit(Point p) {
  const double lat = p.latitude * degree, lon = p.longitude * degree;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

Point point(Vector v) {
  // atan2 and hypot work for a vector of any length above zero, so the interpolated one needs no
  // scaling.
  return {std::atan2(v.z, std::hypot(v.x, v.y)) / degree, std::atan2(v.y, v.x) / degree};
}

// Whole seconds beyond this are more than any walk lasts; it keeps the count exact in a double.
constexpr double longest_walk_seconds = 9007199254740992.0;

std::string walk_text(double done, double length, std::uint64_t seconds_left) {
  return fmt::format("Route: {:.0f} m done, {:.0f} m left, {} s left", done, std::max(0.0, length - done),
                     seconds_left);
}

}  // namespace

Point great_circle_point(Point from, Point to, double fraction) {
  // The ends are returned as given, without the rounding of a trip through vectors.
  if (fraction <= 0) return from;
  if (fraction >= 1) return to;
  const Vector a = unit(from), b = unit(to);
  // Rounding can push the product of two unit vectors just past 1, where acos gives NaN.
  const double dot = std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0);
  const double angle = std::acos(dot);
  const double s = std::sin(angle);
  // Points this close are a straight line at any precision that matters.
  if (s < 1e-12) {
    return {from.latitude + (to.latitude - from.latitude) * fraction,
            from.longitude + (to.longitude - from.longitude) * fraction};
  }
  const double wa = std::sin((1 - fraction) * angle) / s, wb = std::sin(fraction * angle) / s;
  return point({wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z});
}

WalkPlan::WalkPlan(std::span<const Point> route, double speed) : route_(route), speed_(speed) {
  cumulative_.reserve(route.size());
  cumulative_.push_back(0);
  for (std::size_t i = 1; i < route.size(); ++i) {
    cumulative_.push_back(cumulative_.back() + haversine_distance(route[i - 1], route[i]));
  }
  // Rounded up, so the last step may be shorter: 301 m at 50 m/s ends at second 7, with 1 m left
  // for it.
  last_second_ = static_cast<std::uint64_t>(std::min(std::ceil(length() / speed_), longest_walk_seconds));
}

double WalkPlan::distance_at(std::uint64_t second) const {
  if (second >= last_second_) return length();
  return std::min(static_cast<double>(second) * speed_, length());
}

Point WalkPlan::at(std::uint64_t second) const {
  if (second >= last_second_) return route_.back();
  const double distance = distance_at(second);
  // The segment that holds the distance: the last point whose distance is not beyond it.
  const auto after = std::upper_bound(cumulative_.begin(), cumulative_.end(), distance);
  // With distances 0, 200, 300 and 200 m walked, upper_bound finds 300 and the index is 1: the
  // second segment at fraction 0. Repeated points share a distance and are skipped.
  const auto index = static_cast<std::size_t>(std::max<std::ptrdiff_t>(after - cumulative_.begin() - 1, 0));
  if (index + 1 >= route_.size()) return route_.back();
  const double segment = cumulative_[index + 1] - cumulative_[index];
  // A segment of no length would divide zero by zero.
  const double fraction = segment > 0 ? (distance - cumulative_[index]) / segment : 1.0;
  return great_circle_point(route_[index], route_[index + 1], fraction);
}

asio::awaitable<Result<void>> walk_route(tethra::SimulateLocation& service, std::vector<Point> thinned, double speed,
                                         std::function<void()> started, Reporter reporter) {
  const WalkPlan plan(thinned, speed);
  if (started) started();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each second counts from the start, so that slow sends never add up to a drift.
  const auto start = std::chrono::steady_clock::now();
  ProgressLine line("Route", std::move(reporter));
  for (std::uint64_t second = 0;; ++second) {
    if (second > 0) {
      timer.expires_at(start + std::chrono::seconds(second));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(Error::io(ec));
    }
    const Point position = plan.at(second);
    auto sent = co_await service.set(position.latitude, position.longitude);
    if (!sent) co_return std::unexpected(Error::message("The iPhone's location service dropped the connection."));
    line.show(walk_text(plan.distance_at(second), plan.length(), plan.last_second() - std::min(second, plan.last_second())));
    if (second >= plan.last_second()) break;
  }
  co_return Result<void>{};
}

}  // namespace trovia
