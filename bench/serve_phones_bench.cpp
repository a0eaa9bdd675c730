// serve holding many phones at once: 16 simulated phones listed, set, held and then moved by
// joystick, each position the server sends counted in the simulator's record. The phones of
// BM_ServeJoystick are tunnelled ones (iOS 18), each with a private network of its own in the
// simulator; BM_ServeJoystickClassic has phones before iOS 17, each on its own lockdown
// connection and service. Reported: the server's CPU per position sent while the joystick moves
// them and per re-assertion while they are only held, its resident memory with every phone held,
// and its CPU while nothing is under way.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "serve_bench.hpp"

namespace {

using phone_sim_bench::Json;
using phone_sim_bench::SimProcess;
using namespace serve_bench;
using namespace std::chrono_literals;

enum class Kind { tunnel, classic };

std::string udid_of(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "00008030-%016X", 0x1000 + i);
  return text;
}

Json phones(int n, Kind kind) {
  Json devices = Json::array();
  Json list = Json::object();
  for (int i = 0; i < n; ++i) {
    devices.push_back({{"udid", udid_of(i)}, {"device_id", i + 1}, {"connection", "USB"}});
    Json phone = {{"name", "Phone " + std::to_string(i)}, {"developer_mode", true}, {"product_version", "18.1"}};
    if (kind == Kind::classic) {
      phone["kind"] = "classic";
      phone["product_version"] = "16.5";
    }
    list[udid_of(i)] = phone;
  }
  return {{"devices", devices}, {"phones", list}};
}

// What a set looks like in the record: an invocation of the location service inside the phone's
// network, or a message on the classic service.
std::string set_mark(Kind kind) {
  return kind == Kind::tunnel ? R"("action":"com.apple.coredevice.action.setsimulatedlocation")" : R"("kind":"set")";
}

// The sets each phone received, by udid.
std::map<std::string, int> sets_by_phone(const SimProcess& sim, Kind kind) {
  std::map<std::string, int> sets;
  const std::string mark = set_mark(kind);
  for (const Json& line : sim.records()) {
    if (line.dump().find(mark) != std::string::npos) ++sets[line.value("udid", "")];
  }
  return sets;
}

int total(const std::map<std::string, int>& sets) {
  int n = 0;
  for (const auto& [udid, count] : sets) n += count;
  return n;
}

double server_cpu_over(const ServeProcess& serve, std::chrono::milliseconds span) {
  const double before = cpu_seconds(serve.pid());
  std::this_thread::sleep_for(span);
  return cpu_seconds(serve.pid()) - before;
}

void serve_joystick(benchmark::State& state, Kind kind) {
  const int n = static_cast<int>(state.range(0));
  const auto idle_span = 10s, hold_span = 30s, joystick_span = 10s;
  for (auto _ : state) {
    SimProcess sim(phones(n, kind));
    ServeProcess serve(sim);
    std::vector<Client> clients;
    clients.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) clients.emplace_back(serve.port());
    // Nothing under way once the phones are listed: no phone opened yet, nothing polls.
    clients[0].send("GET", "/api/phones", "");
    std::this_thread::sleep_for(2s);
    const double idle = server_cpu_over(serve, idle_span) / std::chrono::duration<double>(idle_span).count();
    for (int i = 0; i < n; ++i) {
      const std::string body = R"({"lat":)" + std::to_string(10 + i) + R"(,"lon":20})";
      if (clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/location", body) != 200) {
        state.SkipWithError("a set failed");
        return;
      }
    }
    // Held only: each phone's position sent again every 10 s, nothing else under way.
    std::this_thread::sleep_for(2s);
    const long threads_before = server_threads(serve.pid());
    const int held_before = total(sets_by_phone(sim, kind));
    const double holding = server_cpu_over(serve, hold_span);
    const int reasserted = total(sets_by_phone(sim, kind)) - held_before;

    const auto before_joystick = sets_by_phone(sim, kind);
    const double cpu_before = cpu_seconds(serve.pid());
    for (int i = 0; i < n; ++i) {
      clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/joystick", R"({"heading":45,"speed":"walk"})");
    }
    std::this_thread::sleep_for(joystick_span);
    for (int i = 0; i < n; ++i) {
      clients[i].send("PUT", "/api/phones/" + udid_of(i) + "/joystick", R"({"heading":45,"speed":0})");
    }
    const double cpu = cpu_seconds(serve.pid()) - cpu_before;
    const long rss_held = rss_kib(serve.pid());
    const long fds_held = open_descriptors(serve.pid());
    std::this_thread::sleep_for(500ms);  // the simulator records what already arrived
    const auto after_joystick = sets_by_phone(sim, kind);
    int sets = 0, moved = 0;
    for (const auto& [udid, count] : after_joystick) {
      const auto was = before_joystick.find(udid);
      const int more = count - (was == before_joystick.end() ? 0 : was->second);
      sets += more;
      moved += more > 0;
    }
    // Cleared: every session idle, its link closed.
    for (int i = 0; i < n; ++i) clients[i].send("DELETE", "/api/phones/" + udid_of(i) + "/location", "");
    std::this_thread::sleep_for(2s);
    const double cleared = server_cpu_over(serve, idle_span) / std::chrono::duration<double>(idle_span).count();
    state.counters["phones"] = n;
    state.counters["phones_moved"] = moved;
    state.counters["sets"] = sets;
    state.counters["sets_per_phone_per_s"] = sets / static_cast<double>(n) / std::chrono::duration<double>(joystick_span).count();
    state.counters["server_cpu_us_per_set"] = cpu / sets * 1e6;
    state.counters["reassertions"] = reasserted;
    state.counters["server_cpu_us_per_reassertion"] = reasserted > 0 ? holding / reasserted * 1e6 : 0;
    state.counters["holding_cpu_ms_per_s"] = holding / std::chrono::duration<double>(hold_span).count() * 1e3;
    state.counters["rss_held_kib"] = static_cast<double>(rss_held);
    state.counters["fds_held"] = static_cast<double>(fds_held);
    state.counters["idle_cpu_ms_per_s"] = idle * 1e3;
    state.counters["cleared_cpu_ms_per_s"] = cleared * 1e3;
    state.counters["server_threads"] = static_cast<double>(server_threads(serve.pid()));
    state.counters["threads_changed"] = static_cast<double>(server_threads(serve.pid()) != threads_before);
  }
}

void BM_ServeJoystick(benchmark::State& state) { serve_joystick(state, Kind::tunnel); }
void BM_ServeJoystickClassic(benchmark::State& state) { serve_joystick(state, Kind::classic); }

BENCHMARK(BM_ServeJoystick)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ServeJoystickClassic)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
