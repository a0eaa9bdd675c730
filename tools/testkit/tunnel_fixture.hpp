#pragma once
// Our tunnel against the simulated phone's CoreDeviceProxy (tunnel-sim): the sim runs as its own
// process and answers with the kernel's TCP inside a network namespace of its own. Shared by the
// end-to-end tests and the tunnel benchmark, so it lives with neither and uses no test framework.
//
// The services behind the tunnel, and the same ones that `tunnel-sim --bare` offers directly:
//   sink    <- count N (8 bytes, big-endian), N bytes;  -> count received, SHA-256 of them, FIN
//   source  <- count N;  -> N bytes, their SHA-256, FIN
//   echo    every byte back, FIN after ours
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tethra/base/continuation.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tools/testkit/test_services_wire.hpp"

extern char** environ;

namespace tunnel_e2e {

using test_services::closed_port;
using test_services::Digest;
using test_services::echo_port;
using test_services::hangup_port;
using test_services::reset_port;
using test_services::Sha256;
using test_services::sink_port;
using test_services::source_port;

// Bytes that no compression or pattern could flatter, cheap to make.
class RandomBytes {
 public:
  explicit RandomBytes(std::uint64_t seed) : state_(seed | 1) {}
  void fill(std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      if (left_ == 0) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545f4914f6cdd1dULL;
        left_ = 8;
      }
      byte = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// The tunnel-sim process, listening on a Unix socket in a private temporary folder. Dropping it
// kills the process, and with it the phone's network namespace.
class TunnelSim {
 public:
  static std::unique_ptr<TunnelSim> start(const std::string& program, std::vector<std::string> options,
                                          std::string& error) {
    std::unique_ptr<TunnelSim> sim(new TunnelSim);
    char folder[] = "/tmp/tunnel-sim-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      error = "mkdtemp failed";
      return nullptr;
    }
    sim->folder_ = folder;
    sim->socket_path_ = sim->folder_ + "/proxy.sock";
    sim->log_path_ = sim->folder_ + "/sim.log";

    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> args = {program, "--listen", sim->socket_path_, "--die-with-parent"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, sim->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int spawned = posix_spawn(&sim->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready_pipe[1]);
    if (spawned != 0) {
      close(ready_pipe[0]);
      sim->pid_ = -1;
      error = "cannot start " + program;
      return nullptr;
    }
    std::string said = read_line(ready_pipe[0], std::chrono::seconds(20));
    close(ready_pipe[0]);
    if (said != "ready") {
      error = "tunnel-sim did not get ready: " + sim->log();
      return nullptr;
    }
    return sim;
  }

  ~TunnelSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  const std::string& socket_path() const { return socket_path_; }
  void signal(int number) const { kill(pid_, number); }
  std::string log() const {
    std::ifstream file(log_path_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // What the phone's kernel made of each finished test-service connection ({"port", "sack",
  // "retransmitted"}), once at least `n` are logged or `limit` has passed: a service logs its
  // connection after it has written its last byte, so the client may be done before that.
  std::vector<nlohmann::json> phone_tcp(std::size_t n, std::chrono::milliseconds limit) const {
    return logged("phone-tcp", n, limit);
  }

  // The sim's summary of a finished CoreDeviceProxy session (one JSON line per session).
  std::optional<nlohmann::json> wait_for_session_end(std::chrono::milliseconds limit) const {
    auto ends = logged("session-end", 1, limit);
    if (ends.empty()) return std::nullopt;
    return ends.front();
  }

 private:
  TunnelSim() = default;

  // The JSON lines of the log with this "event", once at least `n` are there or `limit` has passed.
  std::vector<nlohmann::json> logged(const std::string& event, std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<nlohmann::json> found;
    do {
      found.clear();
      std::ifstream file(log_path_);
      for (std::string line; std::getline(file, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == event) found.push_back(entry);
      }
      if (found.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }

  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c = 0;
      if (read(fd, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  std::string folder_;
  std::string socket_path_;
  std::string log_path_;
};

// The client's number of threads: two, or TROVIA_CLIENT_WORKERS, to see what the tool pays for one
// worker per core on a machine with many.
inline int client_workers() {
  const char* set = std::getenv("TROVIA_CLIENT_WORKERS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 2;
}

// Runs a client coroutine on a pool of two threads (client_workers()), like the tool's
// multi-threaded runtime and handing off work as its executor does, inside one strand so that the
// coroutine's own branches never run at once. Returns nullopt when it did not finish within the
// limit; the pool is then stopped and what it held is dropped.
template <typename T, typename Make>
std::optional<T> run_client(std::chrono::milliseconds limit, Make make) {
  asio::thread_pool pool(client_workers());
  auto strand = asio::make_strand(tethra::continuing(pool.get_executor()));
  std::future<T> result = asio::co_spawn(strand, make(asio::any_io_executor(strand)), asio::use_future);
  if (result.wait_for(limit) != std::future_status::ready) {
    pool.stop();
    pool.join();
    return std::nullopt;
  }
  T value = result.get();
  pool.stop();
  pool.join();
  return value;
}

inline std::array<std::uint8_t, 8> encode_count(std::uint64_t count) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i, count >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count);
  return bytes;
}

inline std::uint64_t decode_count(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t count = 0;
  for (auto b : bytes) count = count << 8 | b;
  return count;
}

inline std::string describe(const char* step, const std::error_code& error) {
  return std::string(step) + ": " + error.message();
}

// Sends `count` random bytes to the sink and checks its count and digest. Empty on success,
// otherwise what went wrong.
inline asio::awaitable<std::string> upload_to_sink(tethra::ByteStream& stream, std::uint64_t count,
                                                   std::uint64_t seed = 1) {
  if (auto sent = co_await stream.write_all(encode_count(count)); !sent) co_return describe("send count", sent.error());
  RandomBytes random(seed);
  Sha256 sha;
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::uint64_t left = count; left > 0;) {
    auto piece = std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
    random.fill(piece);
    sha.update(piece);
    if (auto sent = co_await stream.write_all(piece); !sent) co_return describe("send data", sent.error());
    left -= piece.size();
  }
  if (auto flushed = co_await stream.flush(); !flushed) co_return describe("flush", flushed.error());
  std::array<std::uint8_t, 40> answer{};
  if (auto got = co_await tethra::read_exact(stream, answer); !got) co_return describe("read sink's answer", got.error());
  std::uint64_t received = decode_count(std::span(answer).first<8>());
  if (received != count) co_return "sink received " + std::to_string(received) + " of " + std::to_string(count) + " bytes";
  Digest digest = sha.finish();
  if (!std::equal(digest.begin(), digest.end(), answer.begin() + 8)) co_return "sink's digest differs";
  co_return "";
}

// Asks the source for `count` bytes and checks them against its digest and its closing FIN.
inline asio::awaitable<std::string> download_from_source(tethra::ByteStream& stream, std::uint64_t count) {
  if (auto sent = co_await stream.write_all(encode_count(count)); !sent) co_return describe("send count", sent.error());
  if (auto flushed = co_await stream.flush(); !flushed) co_return describe("flush", flushed.error());
  Sha256 sha;
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::uint64_t left = count; left > 0;) {
    auto want = std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
    auto got = co_await stream.read_some(want);
    if (!got) co_return describe("read data", got.error()) + " after " + std::to_string(count - left) + " bytes";
    sha.update(want.first(*got));
    left -= *got;
  }
  Digest expected{};
  if (auto got = co_await tethra::read_exact(stream, expected); !got) co_return describe("read digest", got.error());
  if (sha.finish() != expected) co_return "source's digest differs";
  std::uint8_t extra = 0;
  auto end = co_await stream.read_some(std::span(&extra, 1));
  if (end) co_return "bytes after the source's digest";
  if (end.error() != asio::error::eof) co_return describe("read the source's FIN", end.error());
  co_return "";
}

}  // namespace tunnel_e2e
