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

// The full haversine between neighbours, written out as a bare loop: the floor under thin.
double bare_haversine(trovia::Point q, trovia::Point p) {
  constexpr double k = 0.017453292519943295;
  const double phi_q = q.latitude * k;
  const double phi_p = p.latitude * k;
  const double s_phi = std::sin((phi_p - phi_q) * 0.5);
  const double s_lambda = std::sin((p.longitude - q.longitude) * k * 0.5);
  const double a = s_lambda * s_lambda * (std::cos(phi_p) * std::cos(phi_q)) + s_phi * s_phi;
  return std::asin(std::sqrt(a)) * 12742000.0;
}

void BM_HaversineLoop(benchmark::State& state) {
  const auto& route = shared_route();
  for (auto _ : state) {
    for (std::size_t i = 1; i < route.size(); ++i) {
      double d = bare_haversine(route[i - 1], route[i]);
      benchmark::DoNotOptimize(d);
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
