/*
 * Runs small byte-stream conversations over a Channel, and opens the kernel TCP listeners that
 * offer them inside the phone's network. serve_test_service picks the conversation for one
 * connection and works alike for a socket accepted here and for a stream handed in by another
 * caller. TestServers::start opens its listeners first and then starts an accept thread for each;
 * an accepted socket gets a detached thread that serves it, reports the kernel's statistics and
 * closes it. The bulk transfers are hashed chunk by chunk, so this side never holds a whole
 * transfer in memory.
 */
#include "tunnel/test_services.hpp"

#include <array>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace phone_sim::tunnel {
namespace {

using test_services::Digest;
using test_services::Sha256;

// The first byte is the most significant: six zero bytes followed by 1 and 2 give 258. If the
// stream ends before eight bytes have come, the result is false and count is left as it was.
bool read_count(Channel& channel, std::uint64_t& count) {
  std::array<std::uint8_t, 8> bytes{};
  if (!channel.read_exact(bytes)) return false;
  count = 0;
  for (auto b : bytes) count = count << 8 | b;
  return true;
}

// The inverse of read_count: it fills the array from its last byte backwards while shifting the
// count down.
std::array<std::uint8_t, 8> encode_count(std::uint64_t count) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i, count >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count);
  return bytes;
}

void echo(Channel& channel) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    long n = channel.read_some(buffer);
    if (n <= 0) break;
    if (!channel.write_all(std::span(buffer).first(static_cast<std::size_t>(n)))) return;
  }
  // Half-closes only after the last byte has been echoed, so the client reads its data back in
  // full before it sees the end.
  channel.shutdown_write();
}

void sink(Channel& channel) {
  std::uint64_t expected = 0;
  if (!read_count(channel, expected)) return;
  Sha256 sha;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (received < expected) {
    // Never asks for more than is still owed. With 100000 bytes expected, the first read asks for
    // 65536, and if that is filled the next asks for 34464.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected - received));
    long n = channel.read_some(std::span(buffer).first(want));
    // A sender that stops early still gets a reply: the count and digest then cover the bytes that
    // did arrive, so it can see the shortfall.
    if (n <= 0) break;
    sha.update(std::span(buffer).first(static_cast<std::size_t>(n)));
    received += static_cast<std::uint64_t>(n);
  }
  Digest digest = sha.finish();
  if (channel.write_all(encode_count(received)) && channel.write_all(digest)) channel.shutdown_write();
}

void source(Channel& channel) {
  std::uint64_t count = 0;
  if (!read_count(channel, count)) return;
  Sha256 sha;
  std::vector<std::uint8_t> buffer(64 * 1024);
  // The seed depends on nothing but the count, so two requests for the same count get the same
  // bytes.
  std::uint64_t state = 0x853c49e6748fea9bULL ^ count;
  while (count > 0) {
    // xorshift64*: cheap bytes that no compression or pattern could flatter.
    for (std::size_t i = 0; i < buffer.size(); i += 8) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      std::uint64_t word = state * 0x2545f4914f6cdd1dULL;
      // The low byte goes first whatever the machine's byte order. The buffer length is a multiple
      // of 8, so i + j stays inside it.
      for (std::size_t j = 0; j < 8; ++j) buffer[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The buffer is filled whole, but only what is still owed is hashed and sent: for a count of
    // 10, the first ten bytes.
    auto chunk = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count)));
    sha.update(chunk);
    if (!channel.write_all(chunk)) return;
    count -= chunk.size();
  }
  Digest digest = sha.finish();
  if (channel.write_all(digest)) channel.shutdown_write();
}

// What the phone's kernel made of the connection, one JSON line on standard error: whether it
// agreed to selective acknowledgements and how many segments it sent again.
void report_kernel_view(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  sockaddr_in6 local{};
  socklen_t local_length = sizeof local;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return;
  }
  const std::string line = R"({"event":"phone-tcp","port":)" + std::to_string(ntohs(local.sin6_port)) + R"(,"sack":)" +
                           ((info.tcpi_options & TCPI_OPT_SACK) != 0 ? "true" : "false") + R"(,"retransmitted":)" +
                           std::to_string(info.tcpi_total_retrans) + "}\n";
  // One write, so that lines of connections that end together do not interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void reset(Channel& channel) {
  // Lingering for zero seconds turns the later close() into an RST in place of a FIN. Nothing is
  // aborted here; that happens when the caller closes the descriptor.
  linger abort{1, 0};
  setsockopt(channel.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

}  // namespace

std::optional<TestService> test_service_named(std::string_view name) {
  if (name == "echo") return TestService::echo;
  if (name == "sink") return TestService::sink;
  if (name == "source") return TestService::source;
  if (name == "hangup") return TestService::hangup;
  if (name == "reset") return TestService::reset;
  return std::nullopt;
}

void serve_test_service(TestService service, Channel& channel) {
  switch (service) {
    case TestService::echo: echo(channel); break;
    case TestService::sink: sink(channel); break;
    case TestService::source: source(channel); break;
    // Nothing to do: the caller's close() sends the FIN.
    case TestService::hangup: break;
    case TestService::reset: reset(channel); break;
  }
}

Expected<std::unique_ptr<TestServers>> TestServers::start(const PhoneNetwork& network) {
  std::unique_ptr<TestServers> servers(new TestServers);
  const std::pair<TestService, std::uint16_t> table[] = {
      {TestService::echo, test_services::echo_port},     {TestService::sink, test_services::sink_port},   {TestService::source, test_services::source_port},
      {TestService::hangup, test_services::hangup_port}, {TestService::reset, test_services::reset_port},
  };
  for (auto [service, port] : table) {
    auto fd = network.listen_tcp(port);
    // The early return destroys servers, whose destructor closes the listeners opened so far; no
    // thread has started yet.
    if (!fd) return std::unexpected(fd.error());
    servers->listeners_.push_back({service, *fd});
  }
  for (const Listener& listener : servers->listeners_) {
    servers->threads_.emplace_back([listener] {
      for (;;) {
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listener was shut down
        }
        std::thread([service = listener.service, fd] {
          Channel channel(fd);
          serve_test_service(service, channel);
          // Must come before close(), since the statistics are read from the live socket.
          report_kernel_view(fd);
          close(fd);
        }).detach();
      }
    });
  }
  return servers;
}

TestServers::~TestServers() {
  // shutdown() wakes a thread blocked in accept().
  for (const Listener& listener : listeners_) ::shutdown(listener.fd, SHUT_RDWR);
  // Joining before closing matters: a descriptor closed earlier could be reused while an accept
  // thread still holds its number. The detached connection threads are not waited for.
  for (std::thread& thread : threads_) thread.join();
  for (const Listener& listener : listeners_) close(listener.fd);
}

}  // namespace phone_sim::tunnel
