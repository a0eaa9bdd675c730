// Bulk transfer through our tunnel beside the same transfer on the TLS stream that carries it.
//
// Both run against tunnel-sim as a separate process, so only the client's CPU is counted here:
//   TlsStream  Unix socket -> TLS -> the sink/source service directly (`tunnel-sim --tls --bare`)
//   Tunnel     Unix socket -> TLS -> CDTunnel -> our TCP/IPv6 stack -> the kernel's TCP in the
//              phone's namespace -> the same sink/source service
// Counters: MB/s (10^6 bytes per wall-clock second), the client process's CPU seconds (user +
// system, every thread) per GiB moved, and the machine's one-minute load average at the end.
// Needs root for the phone's network namespace.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "tools/testkit/tunnel_fixture.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace {

using namespace tunnel_e2e;
using namespace std::chrono_literals;

constexpr std::uint64_t transfer_bytes = 64ull * 1024 * 1024;
#ifdef TUNNEL_SIM_PATH
const std::string sim_path = TUNNEL_SIM_PATH;
#else
const std::string sim_path;  // the simulated phone was not built
#endif

enum class Direction { upload, download };
enum class Path { tls_stream, tunnel };

// The client process so far: CPU seconds, and the context switches of its threads (the waits and
// wake-ups of its runtime included).
struct Usage {
  double cpu_seconds;
  double switches;
};

Usage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

tethra::SslContextPtr client_context() {
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The sim's certificate is a throwaway; what is measured here is the record layer.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  return tethra::adopt_ssl_context(context);
}

asio::awaitable<tethra::IoResult<tethra::BoxedStream>> open_tls(std::string path, tethra::SslContextPtr context) {
  auto socket = co_await tethra::connect_unix(std::move(path));
  if (!socket) co_return std::unexpected(socket.error());
  co_return co_await tethra::tls_client_handshake(std::move(*socket), std::move(context), {});
}

asio::awaitable<std::string> transfer(tethra::ByteStream& stream, Direction direction) {
  if (direction == Direction::upload) co_return co_await upload_to_sink(stream, transfer_bytes, 5);
  co_return co_await download_from_source(stream, transfer_bytes);
}

asio::awaitable<std::string> run_once(asio::any_io_executor executor, Path path, Direction direction,
                                      std::string socket_path, tethra::SslContextPtr context) {
  auto carrier = co_await open_tls(std::move(socket_path), std::move(context));
  if (!carrier) co_return describe("TLS to tunnel-sim", carrier.error());
  if (path == Path::tls_stream) co_return co_await transfer(**carrier, direction);

  auto info = co_await tethra::CdTunnel::handshake(**carrier);
  if (!info) co_return "handshake: " + info.error().message();
  auto tunnel = tethra::CoreDeviceProxy(*info, std::move(*carrier)).create_software_tunnel();
  if (!tunnel) co_return "create_software_tunnel: " + tunnel.error().message();
  tethra::TunnelHandle handle = std::move(*tunnel).start(executor);
  auto stream = co_await handle.connect(direction == Direction::upload ? sink_port : source_port);
  if (!stream) co_return describe("connect through the tunnel", stream.error());
  co_return co_await transfer(**stream, direction);
}

void BM_BulkTransfer(benchmark::State& state, Path path, Direction direction) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the phone's network namespace");
    return;
  }
  std::vector<std::string> options = {"--tls"};
  if (path == Path::tls_stream) {
    options.push_back("--bare");
    options.push_back(direction == Direction::upload ? "sink" : "source");
  }
  if (sim_path.empty()) {
    state.SkipWithError("built without the simulated phone (TROVIA_BUILD_SIM=OFF)");
    return;
  }
  std::string error;
  auto sim = TunnelSim::start(sim_path, options, error);
  if (!sim) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto context = client_context();

  std::uint64_t moved = 0;
  double cpu = 0;
  double switches = 0;
  auto wall = std::chrono::steady_clock::duration{};
  for (auto _ : state) {
    const Usage before = usage_now();
    const auto wall_before = std::chrono::steady_clock::now();
    auto result = run_client<std::string>(120s, [&](asio::any_io_executor executor) {
      return run_once(executor, path, direction, sim->socket_path(), context);
    });
    wall += std::chrono::steady_clock::now() - wall_before;
    const Usage after = usage_now();
    cpu += after.cpu_seconds - before.cpu_seconds;
    switches += after.switches - before.switches;
    if (!result || !result->empty()) {
      error = result ? *result : "did not finish within two minutes";
      state.SkipWithError(error.c_str());
      return;
    }
    moved += transfer_bytes;
  }
  const double seconds = std::chrono::duration<double>(wall).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["MB/s"] = static_cast<double>(moved) / 1e6 / seconds;
  state.counters["cpu_s/GiB"] = cpu / (static_cast<double>(moved) / (1024.0 * 1024 * 1024));
  state.counters["switches/MiB"] = switches / (static_cast<double>(moved) / (1024.0 * 1024));
  // The machine is shared: wall-clock figures mean little without the load they were taken at.
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

BENCHMARK_CAPTURE(BM_BulkTransfer, upload_tls_stream, Path::tls_stream, Direction::upload)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_BulkTransfer, upload_tunnel, Path::tunnel, Direction::upload)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_BulkTransfer, download_tls_stream, Path::tls_stream, Direction::download)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_BulkTransfer, download_tunnel, Path::tunnel, Direction::download)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
