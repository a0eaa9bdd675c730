#pragma once
// What a route will make the phone do, said before or after it is handed over: how many points,
// how far and how long, and the route itself as GeoJSON that any map can show.
#include <cstddef>
#include <span>
#include <string>

#include "core/route.hpp"

namespace trovia {

struct RouteSummary {
  std::size_t sent = 0;    // points handed to the phone, after thin
  std::size_t before = 0;  // points before thin
  double length_m = 0;     // along the points sent
  double speed = 0;        // metres per second
  double duration_s() const { return length_m / speed; }
};

// The sum of the haversine distances between neighbours.
double route_length(std::span<const Point> route);

// `thinned` is what thin made of a route of `before` points.
RouteSummary summarize(std::span<const Point> thinned, std::size_t before, double speed);

// "The phone walks 1001 points (3000 before thinning), 3.2 km at 1.4 m/s: about 38 min.", or
// "The phone would walk ..." for a route only previewed.
std::string summary_line(const RouteSummary& summary, bool preview);

// "about 45 s", "about 38 min", "about 7 h 40 min".
std::string about_duration(double seconds);

// One FeatureCollection: the LineString of the points sent, with the speed (m/s), the length (m)
// and the duration (s) as its properties, then Point features named "start" and "end".
std::string preview_geojson(std::span<const Point> thinned, const RouteSummary& summary);

}  // namespace trovia
