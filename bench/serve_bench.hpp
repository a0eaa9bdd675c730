#pragma once
// What the serve benchmarks share: trovia-cli serve as a process of its own against a simulated
// phone, a plain keep-alive HTTP/1.1 client on a socket, and the server's resident memory, open
// descriptors and CPU time read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "phone_sim_bench.hpp"

namespace serve_bench {

using phone_sim_bench::SimProcess;

inline constexpr const char* token = "bench-token";

// /proc/<pid>: resident memory in KiB, open descriptors, CPU seconds.
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline long open_descriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The server's CPU time to the nanosecond: what the scheduler ran each of its threads
// (/proc/<pid>/task/*/schedstat), where /proc/<pid>/stat counts in ticks of 10 ms, too coarse for
// a second of an idle server or a few dozen re-assertions. A thread that has ended is no longer
// listed, so a window is read across threads that last: serve's live as long as it does, and
// server_threads tells if that changed.
inline double cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long nanoseconds = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu = 0;
    if (schedstat >> on_cpu) nanoseconds += on_cpu;
  }
  return static_cast<double>(nanoseconds) * 1e-9;
}

inline long server_threads(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

class ServeProcess {
 public:
  explicit ServeProcess(const SimProcess& sim) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string cli = TROVIA_CLI_PATH;
    std::vector<std::string> args = {cli, "serve", "--listen", "127.0.0.1:0"};
    std::vector<std::string> env = {"USBMUXD_SOCKET_ADDRESS=" + sim.socket_address(), "HOME=" + sim.dir().string(),
                                    "XDG_CONFIG_HOME=" + (sim.dir() / "config").string(),
                                    std::string("TROVIA_SERVE_TOKEN=") + token};
    // What a run may set for the server: its allocator's arenas and tunables, a neutral OpenSSL
    // configuration, its log filter.
    for (const char* name : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES", "OPENSSL_CONF", "SPDLOG_LEVEL"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> argv = phone_sim_bench::c_strings(args), envp = phone_sim_bench::c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A run that asks for it keeps the server's log, to see what a server did that it should not.
    const char* log = std::getenv("TROVIA_BENCH_SERVE_LOG");
    posix_spawn_file_actions_addopen(&actions, 2, log ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid_, cli.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + cli);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "Serving http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("serve said: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~ServeProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Requests on one connection for as long as the server keeps it, then on a new one.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  Client(Client&& other) noexcept : port_(other.port_), fd_(std::exchange(other.fd_, -1)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { drop(); }

  int send(const std::string& method, const std::string& target, const std::string& body) {
    if (fd_ < 0) open();
    const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      drop();
      return send(method, target, body);
    }
    std::string in;
    std::size_t head_end = std::string::npos, length = 0;
    while (head_end == std::string::npos || in.size() < head_end + 4 + length) {
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        drop();
        if (head_end == std::string::npos) return send(method, target, body);  // the server had closed it
        break;
      }
      in.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        length = at < head_end ? std::stoul(in.substr(at + 16)) : 0;
      }
    }
    if (in.find("Connection: close") < head_end) drop();
    return std::stoi(in.substr(9, 3));
  }

 private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port_;
  int fd_ = -1;
};

}  // namespace serve_bench
