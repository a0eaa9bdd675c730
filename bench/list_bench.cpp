// The cost of "list": trovia::phones() in this process against four simulated phones, beside the
// bare OpenSSL handshake with mutual authentication that every value read inside a session pays
// for at least once. CPU is this thread's (the client's); the simulator runs in its own process
// and the handshake's server on its own thread, so neither counts.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/phones.hpp"
#include "tethra/pairing_file.hpp"
#include "tethra/sni.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/stream/tls_stream.hpp"

extern char** environ;

namespace {

using Json = nlohmann::json;
constexpr int phone_count = 4;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// phone-sim in a temporary folder, with USBMUXD_SOCKET_ADDRESS pointing at it.
class SimProcess {
 public:
  explicit SimProcess(const Json& scenario) {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovia-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    std::string sim = TROVIA_BINARY_DIR "/tools/phone-sim/phone-sim";
    std::vector<std::string> args = {sim,      "--socket", socket(), "--scenario", (dir_ / "scenario.json").string(),
                                     "--record", record(),  "--identity", identity()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "ready").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "sim.log").c_str(), O_WRONLY | O_CREAT, 0644);
    int rc = posix_spawn(&pid_, sim.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + sim + " (build the phone-sim target)");
    for (int i = 0; read_file(dir_ / "ready").find("ready") == std::string::npos; ++i) {
      if (i > 1200) throw std::runtime_error("phone-sim did not start: " + read_file(dir_ / "sim.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket()).c_str(), 1);
  }

  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  // Lines of the request record that contain this text.
  int recorded(const std::string& text) const {
    std::istringstream lines(read_file(record()));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  // The pairing the simulator made, shared by every simulator of this run.
  static std::string identity() { return TROVIA_BINARY_DIR "/bench-phone-sim-identity.json"; }

 private:
  std::string socket() const { return (dir_ / "usbmuxd").string(); }
  std::string record() const { return (dir_ / "record.jsonl").string(); }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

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
    auto done = asio::co_spawn(io, trovia::phones(), asio::use_future);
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

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

X509* cert_from(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* key_from(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Both ends verify the other against the pairing root, as lockdown's session does.
SslCtx context(bool server, const Json& id) {
  SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  X509* cert = cert_from(id[server ? "device_cert" : "host_cert"]);
  EVP_PKEY* key = key_from(id[server ? "device_key" : "host_key"]);
  X509* root = cert_from(id["root_cert"]);
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  if (server) SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(root);
  return ctx;
}

// The phone's end of the bare handshake: accept, handshake, wait for the client to leave.
class HandshakeServer {
 public:
  HandshakeServer(const Json& id, std::string path) : ctx_(context(true, id)), path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = unix_address(path_);
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  static sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char byte;
        SSL_read(ssl, &byte, 1);  // until the client's close_notify
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SslCtx ctx_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

void BM_BareMutualHandshake(benchmark::State& state) {
  // A peer that has already closed must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  { SimProcess make_identity(Json::object()); }
  Json id = Json::parse(read_file(SimProcess::identity()));
  std::string path = (std::filesystem::temp_directory_path() / ("trovia-bench-tls-" + std::to_string(::getpid()))).string();
  HandshakeServer server(id, path);
  SslCtx client = context(false, id);
  sockaddr_un address = HandshakeServer::unix_address(path);
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    SSL* ssl = SSL_new(client.get());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "Device");
    bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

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
  { SimProcess make_identity(Json::object()); }
  Json id = Json::parse(read_file(SimProcess::identity()));
  std::string path =
      (std::filesystem::temp_directory_path() / ("trovia-bench-session-" + std::to_string(::getpid()))).string();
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
