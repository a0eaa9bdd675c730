// The cost of "set": trovia::set_location in this process against the simulated phone (usbmuxd,
// lockdown's session and image mounter, the CoreDeviceProxy tunnel through our TCP stack, service
// discovery and the location service over HTTP/2), beside the bare OpenSSL handshakes that the
// whole command cannot do without, measured in the same run; and the XPC codec on the largest
// message the tool sends, a 1500-waypoint scenario.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "core/location.hpp"
#include "core/route.hpp"
#include "phone_sim_bench.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/xpc/format.hpp"

namespace {

using namespace phone_sim_bench;

constexpr const char* udid = "00008110-001C195E3A01801E";

Json one_phone() {
  return {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
          {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}}}}}};
}

trovia::Result<void> set_once() {
  asio::io_context io;
  const std::string phone = udid;  // borrowed by the command until io.run() returns
  auto done = asio::co_spawn(io, trovia::set_location(phone, 48.8584, 2.2945, phone_sim_bench::environment_settings()),
                             asio::use_future);
  io.run();
  return done.get();
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The client's runtime is this thread alone, so the process CPU is the client's: the phone runs in
// its own process. The wall time includes the phone's work, as it does for the bare handshakes.
void BM_Set(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  SimProcess sim(one_phone());
  // The first CoreDeviceProxy connection makes the phone's network namespace: not the command's cost.
  if (auto first = set_once(); !first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  const std::size_t warm_up_lines = sim.records().size();
  // A mean hides a set that stalls on a timer now and then; the slowest one shows it.
  double slowest_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (auto done = set_once(); !done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  // Exchanges the client waits for, read from what the phone recorded: a TLS handshake, a
  // request answered (usbmuxd, lockdown, a lockdown service, the CDTunnel handshake, the RSD
  // handshake, the invocation) and a TCP connection opened inside the tunnel each count one.
  const auto records = sim.records();
  double handshakes = 0, requests = 0, tunnel_connections = 0, sets = 0;
  for (std::size_t i = warm_up_lines; i < records.size(); ++i) {
    const Json& r = records[i];
    const std::string channel = r.value("channel", "");
    const std::string event = r.value("event", "");
    if (event == "tls") ++handshakes;
    if (r.contains("request") || r.contains("handshake_request")) ++requests;
    if (channel == "location" && r.contains("action")) ++sets, ++requests;
    if (event == "closed") ++tunnel_connections;
  }
  if (sets == 0) return;
  state.counters["tls_handshakes_per_set"] = handshakes / sets;
  state.counters["requests_per_set"] = requests / sets;
  state.counters["tunnel_tcp_connections_per_set"] = tunnel_connections / sets;
  state.counters["slowest_ms"] = slowest_ms;
  state.counters["load"] = load_average();
}

// Measured as BM_Set is: the process's CPU (the client's alone, since the server runs in a
// process of its own, as the phone does) and the wall time.
void BM_BareMutualHandshake(benchmark::State& state) {
  bare_handshakes(state);
  state.counters["load"] = load_average();
}

// The scenario of `route`: 1500 waypoints about 12 m apart, the most the tool ever sends.
tethra::xpc::XPCObject scenario_request() {
  std::vector<trovia::Point> route;
  for (std::size_t i = 0; i < trovia::route_point_cap; ++i) {
    route.push_back({48.8584 + 1e-4 * static_cast<double>(i), 2.2945 + 5e-5 * std::sin(static_cast<double>(i))});
  }
  const tethra::core_device::InvocationIds ids{"2f1c8a4e-9b7d-4c3e-8a6f-1d2e3f4a5b6c", "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098"};
  auto request = tethra::core_device::invocation_request(tethra::core_device::simulate_location_feature,
                                                         tethra::core_device::start_location_simulation_action,
                                                         trovia::route_scenario(route, 5.0), ids);
  if (!request) throw std::runtime_error("the scenario has no XPC form");
  return std::move(*request);
}

constexpr std::uint32_t request_flags = tethra::xpc::XPCFlag::AlwaysSet | tethra::xpc::XPCFlag::DataFlag |
                                        tethra::xpc::XPCFlag::WantingReply;

void BM_XpcEncodeScenario(benchmark::State& state) {
  const auto request = scenario_request();
  std::size_t size = 0;
  for (auto _ : state) {
    auto frame = tethra::xpc::XPCMessage::encode(request_flags, &request, 1);
    size = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_XpcDecodeScenario(benchmark::State& state) {
  const auto request = scenario_request();
  const auto frame = tethra::xpc::XPCMessage::encode(request_flags, &request, 1);
  for (auto _ : state) {
    auto decoded = tethra::xpc::XPCMessage::decode(frame);
    const auto* message = decoded ? std::get_if<tethra::xpc::XPCMessage>(&*decoded) : nullptr;
    if (!message || message->wire_size() != frame.size()) {
      state.SkipWithError("the frame does not decode whole");
      return;
    }
    benchmark::DoNotOptimize(message);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Building the request from the scenario's property list, which `route` also pays once.
void BM_XpcBuildScenarioRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scenario_request());
}

BENCHMARK(BM_Set)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareMutualHandshake)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_XpcEncodeScenario)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XpcDecodeScenario)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XpcBuildScenarioRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
