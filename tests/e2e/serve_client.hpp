#pragma once
// `trovia-cli serve` started against a simulated phone, and a plain HTTP/1.1 client over a socket
// of the test's own, so that a test can send any bytes at all: a wrong Host, a body of 2 MiB, a
// head that never ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace serve_e2e {

using sim_e2e::Json;
using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;  // 0: no answer at all
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
  bool has(const std::string& name) const { return headers.contains(name); }
};

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to serve");
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse before it has read everything
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes or the limit passes; what came so far either way.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const std::size_t line_end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, line_end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      answer.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = line_end + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// Sends these bytes on a connection of their own and reads the answer to the end.
inline HttpAnswer exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 90s) {
  const int fd = connect_to(port);
  send_all(fd, bytes);
  HttpAnswer answer = parse_answer(read_to_end(fd, limit));
  ::close(fd);
  return answer;
}

// The text of one request; `headers` come after Host, which `host` replaces (empty: no Host).
inline std::string request_text(const std::string& method, const std::string& target, const std::string& host,
                                const std::vector<std::string>& headers, const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  return text;
}

// One `trovia-cli serve` on a free port of 127.0.0.1, alive for the lifetime of the object.
class Server {
 public:
  static constexpr const char* token = "e2e-token-0123456789abcdef";

  explicit Server(const sim_e2e::PhoneSim& sim, std::map<std::string, std::string> env = {}) : sim_(sim) {
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.socket_path();
    env.try_emplace("HOME", sim.dir().string());
    env.try_emplace("XDG_CONFIG_HOME", (sim.dir() / ".config").string());
    env.try_emplace("TROVIA_SERVE_TOKEN", token);
    auto child = sim_e2e::detail::spawn({TROVIA_CLI_PATH, "serve", "--listen", "127.0.0.1:0"}, env,
                                        (sim.dir() / "serve.err").string());
    pid_ = child.pid;
    out_ = child.out;
    const std::string line = first_line();
    const std::string prefix = "Serving http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("serve said: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    line_ = line;
  }

  ~Server() {
    if (pid_ > 0) stop();
    ::close(out_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // SIGTERM, then its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    const int status = sim_e2e::detail::wait_status(pid_);
    pid_ = -1;
    return status;
  }

  std::uint16_t port() const { return port_; }
  const std::string& line() const { return line_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string bearer() const { return std::string("Authorization: Bearer ") + token; }

  // A request with the token, from this machine's own address.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return serve_e2e::exchange(port_, request_text(method, target, host(), {bearer()}, body));
  }

 private:
  std::string first_line() {
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
  }

  const sim_e2e::PhoneSim& sim_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string line_;
};

// A client of /api/events: every `phone` event's object, in order of arrival.
class EventStream {
 public:
  explicit EventStream(const Server& server) : fd_(connect_to(server.port())) {
    send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: " + server.host() + "\r\n" + server.bearer() + "\r\n\r\n");
  }
  ~EventStream() { ::close(fd_); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until `done` holds for the events so far, or the limit passes.
  template <typename Done>
  const std::vector<Json>& until(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw_.append(buffer, static_cast<std::size_t>(n));
      take_events();
    }
    return events_;
  }
  const std::vector<Json>& events() const { return events_; }
  const std::string& raw() const { return raw_; }

 private:
  // Each event is one chunk of the chunked answer, so its "data:" line arrives whole.
  void take_events() {
    for (;;) {
      const std::size_t start = raw_.find("data: ", scanned_);
      if (start == std::string::npos) return;
      const std::size_t end = raw_.find('\n', start);
      if (end == std::string::npos) return;
      events_.push_back(Json::parse(raw_.substr(start + 6, end - start - 6)));
      scanned_ = end;
    }
  }

  int fd_;
  std::string raw_;
  std::size_t scanned_ = 0;
  std::vector<Json> events_;
};

}  // namespace serve_e2e
