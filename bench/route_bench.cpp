// What thinning a long route costs next to the distance computation it cannot avoid, and what
// generating a wander route costs.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/route.hpp"
#include "core/wander.hpp"

namespace {

constexpr std::size_t route_size = 1'000'000;

// About 12 m between neighbours, so the spacing rule keeps every point and the cap does the work.
std::vector<trovia::Point> spaced_route() {
  std::vector<trovia::Point> route;
  route.reserve(route_size);
  for (std::size_t i = 0; i < route_size; ++i) {
    route.push_back({45.0 + 0.00005 * static_cast<double>(i % 2000), -75.0 + 0.00015 * static_cast<double>(i)});
  }
  return route;
}

const std::vector<trovia::Point>& shared_route() {
  static const std::vector<trovia::Point> route = spaced_route();
  return route;
}

// The haversine distance between neighbours as a bare loop, the floor under thin: each point's
// latitude cosine is computed once and serves again as the earlier point of the next pair, so a
// point costs one cosine, two sines, a square root and an arcsine, and nothing can do less.
double bare_haversine(trovia::Point q, double cos_q, trovia::Point p, double cos_p) {
  constexpr double k = 0.017453292519943295;
  const double s_phi = std::sin((p.latitude - q.latitude) * k * 0.5);
  const double s_lambda = std::sin((p.longitude - q.longitude) * k * 0.5);
  const double a = s_lambda * s_lambda * (cos_p * cos_q) + s_phi * s_phi;
  return std::asin(std::sqrt(a)) * 12742000.0;
}

void BM_HaversineLoop(benchmark::State& state) {
  constexpr double k = 0.017453292519943295;
  const auto& route = shared_route();
  for (auto _ : state) {
    double cos_previous = std::cos(route.front().latitude * k);
    for (std::size_t i = 1; i < route.size(); ++i) {
      const double cos_this = std::cos(route[i].latitude * k);
      double d = bare_haversine(route[i - 1], cos_previous, route[i], cos_this);
      benchmark::DoNotOptimize(d);
      cos_previous = cos_this;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * route.size()));
}
BENCHMARK(BM_HaversineLoop)->Unit(benchmark::kMillisecond);

void BM_Thin(benchmark::State& state) {
  const auto& route = shared_route();
  for (auto _ : state) {
    auto thinned = trovia::thin(route);
    benchmark::DoNotOptimize(thinned.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * route.size()));
}
BENCHMARK(BM_Thin)->Unit(benchmark::kMillisecond);

void BM_WanderRoute(benchmark::State& state) {
  for (auto _ : state) {
    auto route = trovia::wander_route(48.85837, 2.294481);
    benchmark::DoNotOptimize(route.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * trovia::wander_route_length));
}
BENCHMARK(BM_WanderRoute)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
