#pragma once
// What the benchmarks against the simulated phone share: phone-sim as a separate process (so its
// CPU is never the client's), and the bare OpenSSL client with mutual authentication, against a
// server in a separate process too, that the client's own figures are set beside. Header-only: every benchmark program is one source file.
#if !defined(__linux__)
#error "the benchmarks against the simulated phone build only where it does (Linux): bench/CMakeLists.txt leaves them out elsewhere"
#endif
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/settings.hpp"
#include "tools/testkit/developer_fixtures.hpp"

extern char** environ;

namespace phone_sim_bench {

using Json = nlohmann::json;

// The settings as the program reads them from this process's environment, where SimProcess names
// its daemon: a benchmark calls the core in process the way the program would.
inline trovia::Settings environment_settings() {
  return trovia::read_settings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// The null-terminated list of pointers that posix_spawn takes, into texts that outlive the call.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The CPU time a process has used so far, its finished threads' included, in seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command's name is in parentheses and may hold spaces: count from its end.
  std::getline(stat, field, ')');
  double user = 0, system = 0;
  for (int i = 3; i <= 13; ++i) stat >> field;
  stat >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// phone-sim in a temporary folder, with USBMUXD_SOCKET_ADDRESS pointing at it.
class SimProcess {
 public:
  // `with_servers` starts the web and signing servers beside the phone (--work) and waits for
  // their addresses.
  explicit SimProcess(const Json& scenario, bool with_servers = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovia-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    std::string sim = TROVIA_BINARY_DIR "/tools/phone-sim/phone-sim";
    std::vector<std::string> args = {sim,      "--socket", socket(), "--scenario", (dir_ / "scenario.json").string(),
                                     "--record", record(),  "--identity", identity()};
    if (with_servers) {
      std::filesystem::create_directory(dir_ / "work");  // the simulator writes into it, never makes it
      args.push_back("--work");
      args.push_back((dir_ / "work").string());
      args.push_back("--developer-files");
      args.push_back(testkit::developer_fixtures(TROVIA_SOURCE_DIR).string());
    }
    std::vector<char*> argv = c_strings(args);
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

  // The web and signing servers' addresses (with `with_servers` only).
  Json servers() const { return Json::parse(read_file(dir_ / "work" / "servers.json")); }

  // Lines of the request record that contain this text.
  int recorded(const std::string& text) const {
    std::istringstream lines(read_file(record()));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  // Every line of the request record.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::istringstream lines(read_file(record()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  // The pairing the simulator made, shared by every simulator of this run.
  static std::string identity() { return TROVIA_BINARY_DIR "/bench-phone-sim-identity.json"; }

  // The CPU time the simulator has used so far, its finished threads' included, in seconds.
  double cpu_seconds() const { return process_cpu_seconds(pid_); }

  // USBMUXD_SOCKET_ADDRESS for a client of this simulator.
  std::string socket_address() const { return "UNIX:" + socket(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string socket() const { return (dir_ / "usbmuxd").string(); }
  std::string record() const { return (dir_ / "record.jsonl").string(); }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

inline X509* cert_from(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

inline EVP_PKEY* key_from(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Both ends verify the other against the pairing root, as lockdown's session does.
inline SslCtx context(bool server, const Json& id) {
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

// A TLS server with the pairing keys on a Unix socket, one connection at a time; each accepted
// connection goes to the handler once its handshake has succeeded. It runs in a process of its
// own, as the simulated phone does, so that the bare baselines and our client's figures carry
// the same cost of a server beside them (its CPU is never the benchmark's).
class TlsUnixServer {
 public:
  TlsUnixServer(const Json& id, std::string path, const std::function<void(SSL*)>& on_connection)
      : path_(std::move(path)) {
    // Listening before the fork: the socket accepts connections once the constructor returns.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(path_);
    ::unlink(path_.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(0);
      serve(listener, context(true, id), on_connection);
      ::_exit(0);
    }
    ::close(listener);
  }
  ~TlsUnixServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }
  TlsUnixServer(const TlsUnixServer&) = delete;
  TlsUnixServer& operator=(const TlsUnixServer&) = delete;

  const std::string& path() const { return path_; }

  static sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

 private:
  static void serve(int listener, const SslCtx& ctx, const std::function<void(SSL*)>& on_connection) {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) on_connection(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string path_;
  pid_t pid_ = -1;
};

// A Unix socket path of this process's own for a bare server.
inline std::string bare_server_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("trovia-bench-" + name + "-" + std::to_string(::getpid()))).string();
}

// The simulator's pairing (keys and certificates), made by a short-lived simulator when no
// earlier one of this run has made it.
inline Json pairing_identity() {
  { SimProcess make_identity(Json::object()); }
  return Json::parse(read_file(SimProcess::identity()));
}

// A socket connected to a Unix-socket server, or -1.
inline int connect_unix(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bare OpenSSL client that our client's figures are set beside. Each iteration is a fresh
// connection: connect, a full handshake (client context prebuilt, the phone's certificate
// verified against the pairing root as lockdown's session does), then `exchange` on the open
// session (the bytes a benchmark moves; nothing for a bare handshake), then close_notify. The
// first failure skips the benchmark with `what`.
inline void bare_tls_client(benchmark::State& state, const Json& id, const TlsUnixServer& server,
                            const std::function<bool(SSL*)>& exchange, const char* what) {
  // A peer that has already closed must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  SslCtx client = context(false, id);
  const sockaddr_un address = TlsUnixServer::unix_address(server.path());
  for (auto _ : state) {
    int fd = connect_unix(address);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    SSL* ssl = SSL_new(client.get());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "Device");
    bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    ok = ok && (!exchange || exchange(ssl));
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    if (!ok) {
      state.SkipWithError(what);
      break;
    }
  }
}

// The phone's end of the bare handshake: accept, handshake, wait for the client to leave.
class HandshakeServer : public TlsUnixServer {
 public:
  HandshakeServer(const Json& id, std::string path)
      : TlsUnixServer(id, std::move(path), [](SSL* ssl) {
          char byte;
          SSL_read(ssl, &byte, 1);  // until the client's close_notify
        }) {}
};

// One full handshake per iteration.
inline void bare_handshakes(benchmark::State& state) {
  const Json id = pairing_identity();
  const HandshakeServer server(id, bare_server_path("tls"));
  bare_tls_client(state, id, server, {}, "handshake failed");
}

}  // namespace phone_sim_bench
