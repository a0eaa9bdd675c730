// serve holding many phones at once: 16 simulated phones set and then moved by joystick, each
// position the server sends counted in the simulator's record. The phones are classic ones (before
// iOS 17), since the simulator's private network serves one tunnelled phone at a time; each has its
// own lockdown connection and location service. Reported: the server's CPU per position sent, its
// resident memory, and its CPU while the phones are only held and while nothing is under way.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "serve_bench.hpp"

namespace {

using phone_sim_bench::Json;
using phone_sim_bench::SimProcess;
using namespace serve_bench;
using namespace std::chrono_literals;

std::string udid_of(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "00008030-%016X", 0x1000 + i);
  return text;
}

Json phones(int n) {
  Json devices = Json::array();
  Json list = Json::object();
  for (int i = 0; i < n; ++i) {
    devices.push_back({{"udid", udid_of(i)}, {"device_id", i + 1}, {"connection", "USB"}});
    list[udid_of(i)] = {{"name", "Phone " + std::to_string(i)}, {"developer_mode", true}, {"kind", "classic"},
                        {"product_version", "16.5"}};
  }
  return {{"devices", devices}, {"phones", list}};
}

double server_cpu_over(const ServeProcess& serve, std::chrono::milliseconds span) {
  const double before = cpu_seconds(serve.pid());
  std::this_thread::sleep_for(span);
  return cpu_seconds(serve.pid()) - before;
}

void BM_ServeJoystick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto span = 10s;
  for (auto _ : state) {
    SimProcess sim(phones(n));
    ServeProcess serve(sim);
    std::vector<Client> clients;
    clients.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) clients.emplace_back(serve.port());
    // Nothing under way once the phones are listed: no phone opened yet, nothing polls.
    clients[0].send("GET", "/api/phones", "");
    std::this_thread::sleep_for(2s);
    const double idle = server_cpu_over(serve, 10s) / 10.0;
    for (int i = 0; i < n; ++i) {
      const std::string body = R"({"lat":)" + std::to_string(10 + i) + R"(,"lon":20})";
      if (clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/location", body) != 200) {
        state.SkipWithError("a set failed");
        return;
      }
    }
    // Held only: a re-assertion every 10 s per phone.
    std::this_thread::sleep_for(2s);
    const int held_before = sim.recorded("\"kind\":\"set\"");
    const double holding = server_cpu_over(serve, 20s) / 20.0;
    const int reasserted = sim.recorded("\"kind\":\"set\"") - held_before;
    const int sets_before = sim.recorded("\"kind\":\"set\"");
    const double cpu_before = cpu_seconds(serve.pid());
    for (int i = 0; i < n; ++i) {
      clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/joystick", R"({"heading":45,"speed":"walk"})");
    }
    std::this_thread::sleep_for(span);
    for (int i = 0; i < n; ++i) {
      clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/joystick", R"({"heading":45,"speed":0})");
    }
    const double cpu = cpu_seconds(serve.pid()) - cpu_before;
    std::this_thread::sleep_for(500ms);  // the simulator records what already arrived
    const int sets = sim.recorded("\"kind\":\"set\"") - sets_before;
    // Cleared: every session idle, its link closed.
    for (int i = 0; i < n; ++i) clients[i].send("DELETE", "/api/phones/" + udid_of(i) + "/location", "");
    std::this_thread::sleep_for(2s);
    const double cleared = server_cpu_over(serve, 10s) / 10.0;
    state.counters["phones"] = n;
    state.counters["sets"] = sets;
    state.counters["sets_per_phone_per_s"] = sets / static_cast<double>(n) / 10.0;
    state.counters["server_cpu_us_per_set"] = cpu / sets * 1e6;
    state.counters["rss_kib"] = static_cast<double>(rss_kib(serve.pid()));
    state.counters["fds"] = static_cast<double>(open_descriptors(serve.pid()));
    state.counters["idle_cpu_ms_per_s"] = idle * 1e3;
    state.counters["holding_cpu_ms_per_s"] = holding * 1e3;
    state.counters["reassertions"] = reasserted;
    state.counters["cleared_cpu_ms_per_s"] = cleared * 1e3;
  }
}
BENCHMARK(BM_ServeJoystick)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
