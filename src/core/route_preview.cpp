/*
 * Turns a thinned route into one sentence for the terminal and a GeoJSON document for a map.
 * summarize measures the route once, and both writers read that RouteSummary, so the sentence and
 * the map rest on the same length and duration. The JSON is put together by appending pieces to a
 * single string, with numbers written in their shortest exact form.
 */
#include "core/route_preview.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace trovia {
namespace {

// The shortest text that reads back as the same number, as JSON takes it.
void append_number(std::string& out, double value) {
  std::array<char, 32> buffer;
  // The longest shortest form of a double has 24 characters, so 32 are enough. to_chars writes no
  // terminating zero; the returned end bounds the text.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

// GeoJSON positions are [longitude, latitude].
void append_position(std::string& out, Point p) {
  out += '[';
  append_number(out, p.longitude);
  out += ',';
  append_number(out, p.latitude);
  out += ']';
}

std::string shortest(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

double tenths(double value) { return std::round(value * 10.0) / 10.0; }

void append_end_point(std::string& out, std::string_view name, Point p) {
  // The name goes in unescaped, so it must not hold a quote or a backslash.
  out += R"({"type":"Feature","properties":{"name":")";
  out += name;
  out += R"("},"geometry":{"type":"Point","coordinates":)";
  append_position(out, p);
  out += "}}";
}

}  // namespace

double route_length(std::span<const Point> route) {
  double total = 0;
  // Starting at 1 gives 0 for an empty route or a single point.
  for (std::size_t i = 1; i < route.size(); ++i) total += haversine_distance(route[i - 1], route[i]);
  return total;
}

RouteSummary summarize(std::span<const Point> thinned, std::size_t before, double speed) {
  return {thinned.size(), before, route_length(thinned), speed};
}

std::string about_duration(double seconds) {
  const double rounded = std::round(seconds);
  // The rounded value is compared, so 59.6 s becomes "about 1 min" and not "about 60 s".
  if (rounded < 60) return fmt::format("about {} s", static_cast<long long>(rounded));
  // Minutes are rounded before hours are split off: 3599 s gives 60 minutes, hence "about 1 h 0
  // min".
  const auto minutes = static_cast<long long>(std::round(seconds / 60));
  if (minutes < 60) return fmt::format("about {} min", minutes);
  return fmt::format("about {} h {} min", minutes / 60, minutes % 60);
}

std::string summary_line(const RouteSummary& summary, bool preview) {
  std::string points = fmt::format("{} points", summary.sent);
  if (summary.before != summary.sent) points += fmt::format(" ({} before thinning)", summary.before);
  const std::string length = summary.length_m < 1000 ? fmt::format("{:.0f} m", summary.length_m)
                                                     : fmt::format("{:.1f} km", summary.length_m / 1000);
  return fmt::format("The phone {} {}, {} at {} m/s: {}.", preview ? "would walk" : "walks", points, length,
                     shortest(summary.speed), about_duration(summary.duration_s()));
}

std::string preview_geojson(std::span<const Point> thinned, const RouteSummary& summary) {
  std::string out;
  out.reserve(256 + thinned.size() * 40);
  out += "{\"type\":\"FeatureCollection\",\"features\":[\n";
  out += R"({"type":"Feature","properties":{"speed":)";
  append_number(out, summary.speed);
  out += ",\"length\":";
  append_number(out, tenths(summary.length_m));
  out += ",\"duration\":";
  append_number(out, tenths(summary.duration_s()));
  out += R"(},"geometry":{"type":"LineString","coordinates":[)";
  for (std::size_t i = 0; i < thinned.size(); ++i) {
    if (i > 0) out += ',';
    append_position(out, thinned[i]);
  }
  out += "]}}";
  // front and back need a point. A route of one point gets both features at the same place.
  if (!thinned.empty()) {
    out += ",\n";
    append_end_point(out, "start", thinned.front());
    out += ",\n";
    append_end_point(out, "end", thinned.back());
  }
  out += "\n]}\n";
  return out;
}

}  // namespace trovia
