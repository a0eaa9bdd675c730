// A device lab's morning: `set` on eight phones at once, each phone behind a simulator of its own,
// on an empty developer-file cache, beside `set` on one phone alone. Every run downloads, uploads
// and mounts the tools; the eight share one cache, so one of them downloads while the others wait.
// Wall time of the whole batch, trovia-cli as separate processes, as a user's shell loop runs them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "phone_sim_bench.hpp"

namespace {

using phone_sim_bench::Json;
using phone_sim_bench::SimProcess;

constexpr const char* udid = "00008110-001C195E3A01801E";

// Each phone holds its ticket already, so the signing server beside the first simulator serves
// no phone but its own; the image is the simulator's default 1 MiB.
Json phone() {
  return {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
          {"phones",
           {{udid,
             {{"name", "Ada"},
              {"developer_mode", true},
              {"developer_tools", false},
              {"personalization_manifest", "bWFuaWZlc3Q="}}}}}};
}

pid_t start_set(const SimProcess& sim, const Json& servers, const std::filesystem::path& config) {
  const std::string cli = TROVIA_CLI_PATH;
  std::vector<std::string> env = {"USBMUXD_SOCKET_ADDRESS=" + sim.socket_address(),
                                  "XDG_CONFIG_HOME=" + config.string(),
                                  "HOME=" + config.string(),
                                  "TROVIA_DDI_URL=" + servers.at("ddi_url").get<std::string>(),
                                  "TROVIA_TSS_URL=" + servers.at("tss_url").get<std::string>()};
  std::vector<std::string> args = {cli, "set", udid, "48.8584", "2.2945"};
  std::vector<char*> argv = phone_sim_bench::c_strings(args), envp = phone_sim_bench::c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The machine's busy and idle CPU time so far, in clock ticks, from /proc/stat's first line.
struct CpuTicks {
  double busy = 0;
  double idle = 0;
};
CpuTicks cpu_ticks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return {user + nice + system + irq + softirq + steal, idle + iowait};
}

void set_on(benchmark::State& state) {
  const auto phones = static_cast<std::size_t>(state.range(0));
  // Whether the batch is bound by CPU: the share of both cores left idle while the runs ran, and
  // how the busy time splits between the clients and the simulators.
  CpuTicks timed;
  double client_cpu = 0, sim_cpu = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh phones without the tools and an empty cache for every round; the first simulator
    // also runs the web and signing servers.
    std::vector<std::unique_ptr<SimProcess>> sims;
    sims.push_back(std::make_unique<SimProcess>(phone(), true));
    Json servers;
    for (int i = 0; !(servers = sims[0]->servers()).contains("tss_url"); ++i) {
      if (i > 600) throw std::runtime_error("the web server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (sims.size() < phones) sims.push_back(std::make_unique<SimProcess>(phone()));
    const auto config = sims[0]->dir() / "config";
    state.ResumeTiming();
    const CpuTicks started = cpu_ticks();
    const auto began = std::chrono::steady_clock::now();
    double sims_before = 0;
    for (const auto& sim : sims) sims_before += sim->cpu_seconds();

    std::vector<pid_t> runs;
    for (const auto& sim : sims) runs.push_back(start_set(*sim, servers, config));
    int failed = 0;
    for (pid_t pid : runs) {
      int status = 0;
      rusage used{};
      if (pid < 0 || ::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      for (const timeval& t : {used.ru_utime, used.ru_stime}) client_cpu += t.tv_sec + t.tv_usec / 1e6;
    }
    for (const auto& sim : sims) sim_cpu += sim->cpu_seconds();
    sim_cpu -= sims_before;

    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const CpuTicks ended = cpu_ticks();
    timed.busy += ended.busy - started.busy;
    timed.idle += ended.idle - started.idle;
    state.PauseTiming();
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " runs of set failed").c_str());
    sims.clear();
    state.ResumeTiming();
    if (failed > 0) return;
  }
  if (timed.busy + timed.idle > 0) state.counters["idle"] = timed.idle / (timed.busy + timed.idle);
  // Milliseconds of CPU per phone.
  const double runs = static_cast<double>(state.iterations() * phones) / 1000;
  state.counters["client_ms"] = client_cpu / runs;
  state.counters["sim_ms"] = sim_cpu / runs;
  // How many cores clients and simulators kept busy on average: about one for a run alone, whose
  // client and phone take turns; two at most.
  if (wall > 0) state.counters["cores"] = (client_cpu + sim_cpu) / wall;
}

}  // namespace

BENCHMARK(set_on)->Name("BM_SetOnEmptyCache")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
