#include "tunnel/packet_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tunnel/phone_network.hpp"

namespace phone_sim::tunnel {
namespace {

constexpr std::uint64_t kReorderHoldMs = 20;
constexpr std::size_t kReadChunk = 256 * 1024;
// Past this much unsent data towards the host, the TUN device is left to queue (and the kernel's
// TCP to feel the back-pressure) instead of this process buffering without bound.
constexpr std::size_t kOutboundLimit = 4 * 1024 * 1024;
constexpr std::size_t kMaxIpPacket = 65535 + 40;

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void set_fd_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes on their way to the host: appended at the back, sent from the front. The TUN device is
// read straight into the back, so a packet is copied once between the kernel and TLS.
class OutboundQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  std::span<const std::uint8_t> bytes() const { return {data_.get() + begin_, end_ - begin_}; }
  // Room for at least n more bytes at the back, filled by the caller and kept with commit().
  std::span<std::uint8_t> reserve(std::size_t n) {
    if (capacity_ - end_ < n) {
      if (begin_ > 0 && capacity_ - size() >= n && begin_ >= size()) {
        // Half the buffer or more is already sent: moving the rest is cheaper than growing.
        std::memmove(data_.get(), data_.get() + begin_, size());
      } else {
        const std::size_t capacity = std::max(size() + n, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size() > 0) std::memcpy(bigger.get(), data_.get() + begin_, size());
        data_ = std::move(bigger);
        capacity_ = capacity;
      }
      end_ -= begin_;
      begin_ = 0;
    }
    return {data_.get() + end_, n};
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::span<const std::uint8_t> bytes) {
    std::memcpy(reserve(bytes.size()).data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

std::optional<std::size_t> ip_packet_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  switch (bytes[0] >> 4) {
    case 6:
      if (bytes.size() < 6) return 0;
      return 40 + (std::size_t{bytes[4]} << 8 | bytes[5]);
    case 4: {
      if (bytes.size() < 4) return 0;
      std::size_t total = std::size_t{bytes[2]} << 8 | bytes[3];
      if (total < 20) return std::nullopt;
      return total;
    }
    default: return std::nullopt;
  }
}

bool FaultInjector::chance(double fraction) {
  if (fraction <= 0) return false;
  // 53 random bits make a uniform double in [0, 1) the same way on every platform.
  double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  return draw < fraction;
}

void FaultInjector::count(std::size_t packet_size) {
  ++stats_.packets;
  stats_.bytes += packet_size;
  stats_.largest = std::max<std::uint64_t>(stats_.largest, packet_size);
}

void FaultInjector::offer(std::span<const std::uint8_t> packet, bool stalled,
                          std::vector<std::vector<std::uint8_t>>& out) {
  count(packet.size());
  if (stalled) {
    ++stats_.stalled;
    return;
  }
  // Draw all three every time so that one fraction does not shift the others' sequence.
  bool drop = chance(faults_.drop);
  bool duplicate = chance(faults_.duplicate);
  bool reorder = chance(faults_.reorder);
  if (drop) {
    ++stats_.dropped;
    return;
  }
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  if (duplicate) ++stats_.duplicated;
  if (reorder && !held_) {
    ++stats_.reordered;
    if (duplicate) out.push_back(copy);
    held_ = std::move(copy);
    held_since_ms_ = now_ms_;
    return;
  }
  if (duplicate) out.push_back(copy);
  out.push_back(std::move(copy));
  if (held_) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
}

void FaultInjector::flush(std::uint64_t now_ms, bool force, std::vector<std::vector<std::uint8_t>>& out) {
  if (!held_) return;
  if (!force && now_ms < held_since_ms_ + kReorderHoldMs) return;
  out.push_back(std::move(*held_));
  held_.reset();
}

std::optional<std::uint64_t> FaultInjector::flush_deadline_ms() const {
  if (!held_) return std::nullopt;
  return held_since_ms_ + kReorderHoldMs;
}

BridgeReport run_packet_bridge(Channel& host, PhoneNetwork& network, const BridgeFaults& faults) {
  BridgeReport report;
  auto lease = network.acquire_bridge();
  if (!lease) {
    report.end = lease.error();
    return report;
  }
  const int tun = network.tun_fd();
  set_fd_nonblocking(tun);
  if (!host.set_nonblocking(true)) {
    report.end = "cannot make the host stream non-blocking";
    return report;
  }

  std::vector<std::uint8_t> packet(kMaxIpPacket);
  // What the kernel queued before this connection (retransmissions towards an earlier client)
  // is not this client's business.
  while (read(tun, packet.data(), packet.size()) > 0) {
  }

  FaultInjector to_phone(faults.to_phone, faults.seed);
  FaultInjector to_host(faults.to_host, faults.seed ^ 0x9e3779b97f4a7c15ULL);
  // Always room for a whole packet after compaction.
  std::vector<std::uint8_t> inbound(kReadChunk + kMaxIpPacket);
  std::size_t inbound_start = 0;
  std::size_t inbound_end = 0;
  OutboundQueue outbound;
  std::vector<std::vector<std::uint8_t>> ready;
  std::uint64_t host_packets = 0;

  auto deliver_to_phone = [&] {
    for (auto& p : ready) {
      // The kernel rejects what it cannot parse; a real phone would drop it just the same.
      [[maybe_unused]] auto n = write(tun, p.data(), p.size());
    }
    ready.clear();
  };
  auto queue_to_host = [&] {
    for (auto& p : ready) outbound.append(p);
    ready.clear();
  };

  for (;;) {
    const std::uint64_t now = now_ms();
    to_phone.set_now(now);
    to_host.set_now(now);
    int timeout = -1;
    for (auto deadline : {to_phone.flush_deadline_ms(), to_host.flush_deadline_ms()}) {
      if (!deadline) continue;
      int wait = *deadline > now ? static_cast<int>(*deadline - now) : 0;
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (host.has_buffered_input()) timeout = 0;
    const std::size_t unsent = outbound.size();
    pollfd fds[3] = {
        {host.fd(), static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0)), 0},
        {tun, static_cast<short>(unsent < kOutboundLimit ? POLLIN : 0), 0},
        {lease->stop_fd(), POLLIN, 0},
    };
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      report.end = "poll failed";
      break;
    }
    if (fds[2].revents & POLLIN) {
      report.end = "stopped";
      break;
    }

    // Host to phone.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || host.has_buffered_input()) {
      bool ended = false;
      for (int round = 0; round < 16 && !ended; ++round) {
        if (inbound_start == inbound_end) inbound_start = inbound_end = 0;
        if (inbound.size() - inbound_end < kMaxIpPacket) {
          std::copy(inbound.begin() + static_cast<std::ptrdiff_t>(inbound_start),
                    inbound.begin() + static_cast<std::ptrdiff_t>(inbound_end), inbound.begin());
          inbound_end -= inbound_start;
          inbound_start = 0;
        }
        std::size_t n = 0;
        IoStatus status = host.try_read(std::span(inbound).subspan(inbound_end), n);
        inbound_end += n;
        if (status == IoStatus::would_block) break;
        if (status == IoStatus::eof) {
          report.end = "host closed";
          ended = true;
          break;
        }
        if (status == IoStatus::error) {
          report.end = "host stream failed";
          ended = true;
          break;
        }
        for (;;) {
          auto rest = std::span<const std::uint8_t>(inbound).subspan(inbound_start, inbound_end - inbound_start);
          auto length = ip_packet_length(rest);
          if (!length) {
            report.end = "host sent bytes that do not start an IP packet";
            ended = true;
            break;
          }
          if (*length == 0 || rest.size() < *length) break;
          if (faults.stall_after_packets != 0 && ++host_packets > faults.stall_after_packets)
            network.set_stalled(true);
          if (to_phone.transparent() && !network.stalled()) {
            to_phone.count(*length);
            // The kernel rejects what it cannot parse; a real phone would drop it just the same.
            [[maybe_unused]] auto n = write(tun, rest.data(), *length);
          } else {
            to_phone.offer(rest.first(*length), network.stalled(), ready);
            deliver_to_phone();
          }
          inbound_start += *length;
        }
      }
      if (ended) break;
    }

    // Phone to host.
    if (fds[1].revents & POLLIN) {
      for (int round = 0; round < 64; ++round) {
        if (to_host.transparent() && !network.stalled()) {
          auto room = outbound.reserve(kMaxIpPacket);
          ssize_t n = read(tun, room.data(), room.size());
          if (n <= 0) break;
          to_host.count(static_cast<std::size_t>(n));
          outbound.commit(static_cast<std::size_t>(n));
          continue;
        }
        ssize_t n = read(tun, packet.data(), packet.size());
        if (n <= 0) break;
        to_host.offer(std::span(packet).first(static_cast<std::size_t>(n)), network.stalled(), ready);
        queue_to_host();
      }
    }

    to_phone.flush(now_ms(), false, ready);
    deliver_to_phone();
    to_host.flush(now_ms(), false, ready);
    queue_to_host();

    while (outbound.size() > 0) {
      std::size_t n = 0;
      IoStatus status = host.try_write(outbound.bytes(), n);
      if (status != IoStatus::ok) break;  // a broken stream shows up on the read side too
      outbound.consume(n);
    }
  }

  report.to_phone = to_phone.stats();
  report.to_host = to_host.stats();
  return report;
}

}  // namespace phone_sim::tunnel
