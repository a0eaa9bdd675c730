// A serve that runs for days must leak nothing: 20,000 location updates of one phone through the
// API, and among them 1,000 actions on a phone that refuses every one (it does not trust this
// computer), with the server's resident memory and open descriptors read after the first 1,000
// updates and at the end. trovia-cli serve and the simulated phone are processes of their own; the
// client here is a plain keep-alive HTTP/1.1 client on a socket.
#include <chrono>
#include <cstdio>
#include <string>

#include "serve_bench.hpp"

namespace {

using phone_sim_bench::Json;
using phone_sim_bench::SimProcess;
using namespace serve_bench;

constexpr const char* held = "00008110-001C195E3A01801E";
constexpr const char* refusing = "00008120-000B000000000022";

Json phones() {
  Json refuser = {{"name", "Ref"}, {"developer_mode", true}, {"product_version", "18.0"}};
  refuser["lockdown"] = {{"rules", {{{"match", {{"Request", "StartSession"}}}, {"error", "InvalidHostID"}}}}};
  return {{"devices",
           {{{"udid", held}, {"device_id", 1}, {"connection", "USB"}},
            {{"udid", refusing}, {"device_id", 2}, {"connection", "USB"}}}},
          {"phones", {{held, {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "18.0"}}}, {refusing, refuser}}}};
}

std::string position(int i) {
  char text[96];
  std::snprintf(text, sizeof text, R"({"lat":%.6f,"lon":%.6f})", 48.0 + (i % 1000) * 1e-5, 2.0 + (i / 1000) * 1e-5);
  return text;
}

void BM_ServeSoak(benchmark::State& state) {
  const int updates = static_cast<int>(state.range(0));
  const int failure_every = 20;
  for (auto _ : state) {
    SimProcess sim(phones());
    ServeProcess serve(sim);
    Client client(serve.port());
    const std::string set_held = std::string("/api/phones/") + held + "/location";
    const std::string set_refusing = std::string("/api/phones/") + refusing + "/location";
    long rss_base = 0, fds_base = 0, rss_half = 0;
    double cpu_base = 0;
    int failed = 0, unexpected = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i) {
      if (client.send("PUT", set_held, position(i)) != 200) ++unexpected;
      if (i % failure_every == failure_every - 1) {
        if (client.send("PUT", set_refusing, position(i)) == 502) ++failed;
        else ++unexpected;
      }
      if (i + 1 == updates / 2) rss_half = rss_kib(serve.pid());
      if (i + 1 == 1000) {
        rss_base = rss_kib(serve.pid());
        fds_base = open_descriptors(serve.pid());
        cpu_base = cpu_seconds(serve.pid());
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["updates"] = updates;
    state.counters["failed_actions"] = failed;
    state.counters["unexpected_answers"] = unexpected;
    state.counters["rss_after_1000_kib"] = static_cast<double>(rss_base);
    state.counters["rss_half_kib"] = static_cast<double>(rss_half);
    state.counters["rss_end_kib"] = static_cast<double>(rss_kib(serve.pid()));
    state.counters["rss_growth_kib"] = static_cast<double>(rss_kib(serve.pid()) - rss_base);
    state.counters["fds_after_1000"] = static_cast<double>(fds_base);
    state.counters["fds_end"] = static_cast<double>(open_descriptors(serve.pid()));
    // The server's CPU per request after the first 1,000, failures included.
    const double requests = (updates - 1000) * (1.0 + 1.0 / failure_every);
    state.counters["server_cpu_us_per_request"] = (cpu_seconds(serve.pid()) - cpu_base) / requests * 1e6;
    state.counters["wall_s"] = wall;
  }
}
BENCHMARK(BM_ServeSoak)->Arg(20000)->Arg(80000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
