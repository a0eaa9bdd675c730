// The cost of "list": trovia::phones() in this process against four simulated phones, beside the
// bare OpenSSL handshake with mutual authentication that every value read inside a session pays
// for at least once. CPU is this thread's (the client's); the simulator runs in its own process
// and the handshake's server on its own thread, so neither counts.
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "core/phones.hpp"
#include "phone_sim_bench.hpp"
#include "tethra/device/pairing_file.hpp"
#include "tethra/device/sni.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace {

using namespace phone_sim_bench;
constexpr int phone_count = 4;

Json four_phones(bool values_in_session) {
  Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}};
  for (int i = 1; i <= phone_count; ++i) {
    std::string udid = "00008110-00000000000000" + std::to_string(10 + i);
    scenario["devices"].push_back({{"udid", udid}, {"device_id", i}, {"connection", "USB"}});
    scenario["phones"][udid] = {{"name", "Phone " + std::to_string(i)},
                                {"name_in_clear", !values_in_session},
                                {"developer_mode", true},
                                {"developer_mode_in_clear", !values_in_session}};
  }
  return scenario;
}

void list(benchmark::State& state, bool values_in_session) {
  SimProcess sim(four_phones(values_in_session));
  for (auto _ : state) {
    asio::io_context io;
    auto done = asio::co_spawn(io, trovia::phones(phone_sim_bench::environment_settings()), asio::use_future);
    io.run();
    auto phones = done.get();
    if (!phones || phones->size() != static_cast<std::size_t>(phone_count)) {
      state.SkipWithError(phones ? "wrong number of phones" : phones.error().display().c_str());
      break;
    }
  }
  int lists = sim.recorded("\"ListDevices\"");
  if (lists > 0) state.counters["tls_handshakes_per_list"] = double(sim.recorded("\"event\":\"tls\"")) / lists;
}

void BM_ListValuesInSession(benchmark::State& state) { list(state, true); }
void BM_ListValuesInTheClear(benchmark::State& state) { list(state, false); }

void BM_BareMutualHandshake(benchmark::State& state) { bare_handshakes(state); }

// Our side of the same handshake: the TLS configuration from a pairing record (as every value
// read inside a session builds it), the client over a Unix socket through Asio, close_notify.
// Set beside BM_BareMutualHandshake, it shows what our TLS layer adds to OpenSSL's own work.
tethra::PairingFile pairing_file_of(const Json& id) {
  auto bytes = [](const std::string& text) { return tethra::Bytes(text.begin(), text.end()); };
  tethra::RawPairingFile raw;
  raw.DeviceCertificate = bytes(id["device_cert"]);
  raw.HostPrivateKey = bytes(id["host_key"]);
  raw.HostCertificate = bytes(id["host_cert"]);
  raw.RootPrivateKey = bytes(id["root_key"]);
  raw.RootCertificate = bytes(id["root_cert"]);
  raw.SystemBUID = id["system_buid"];
  raw.HostID = id["host_id"];
  raw.WiFiMACAddress = id["wifi_mac"];
  auto file = tethra::PairingFile::from_raw(std::move(raw));
  if (!file) throw std::runtime_error("the simulator's pairing record does not convert: " + file.error().reason);
  return std::move(*file);
}

asio::awaitable<bool> session_handshake(const std::string& path, const tethra::PairingFile& file) {
  auto plain = co_await tethra::connect_unix(path);
  if (!plain) co_return false;
  tethra::ensure_default_crypto_provider();
  auto config = tethra::create_client_config(file);
  if (!config) co_return false;
  auto tls = co_await tethra::tls_client_handshake(std::move(*plain), config->context(),
                                                   std::string(tethra::device_server_name));
  if (!tls) co_return false;
  co_return static_cast<bool>(co_await (*tls)->shutdown());
}

void BM_SessionHandshake(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  Json id = pairing_identity();
  const std::string path = bare_server_path("session");
  HandshakeServer server(id, path);
  const tethra::PairingFile file = pairing_file_of(id);
  for (auto _ : state) {
    asio::io_context io;
    auto done = asio::co_spawn(io, session_handshake(path, file), asio::use_future);
    io.run();
    if (!done.get()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

BENCHMARK(BM_ListValuesInSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListValuesInTheClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMutualHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionHandshake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
