#pragma once
// The phone's private IPv6 network: a network namespace of its own holding one TUN device that
// carries the phone's tunnel address. Services listen inside it on the kernel's own TCP; the
// CoreDeviceProxy bridge moves IP packets between the TUN device and the host's stream.
//
// The namespace is made with unshare() on a short-lived thread, so the calling process keeps its
// own network; it lives as long as this object (or any socket created inside it), and dies with
// the process, which leaves nothing behind on the machine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace phone_sim::tunnel {

template <typename T>
using Expected = std::expected<T, std::string>;

// A unique-local prefix, like the one a phone picks for its tunnel.
inline constexpr const char* kDefaultServerAddress = "fd35:d0c4:6a29::1";
inline constexpr const char* kDefaultClientAddress = "fd35:d0c4:6a29::2";
inline constexpr const char* kDefaultNetmask = "ffff:ffff:ffff:ffff::";
inline constexpr unsigned kDefaultPrefixLength = 64;

struct NetworkConfig {
  std::string server_address = kDefaultServerAddress;
  unsigned prefix_length = kDefaultPrefixLength;
  unsigned mtu = 16000;
  std::string interface_name = "cdtun0";
};

class PhoneNetwork {
 public:
  static Expected<std::unique_ptr<PhoneNetwork>> create(const NetworkConfig& config = {});
  ~PhoneNetwork();
  PhoneNetwork(const PhoneNetwork&) = delete;
  PhoneNetwork& operator=(const PhoneNetwork&) = delete;

  const std::string& server_address() const { return config_.server_address; }
  int tun_fd() const { return tun_fd_; }

  // Runs fn on a thread that has joined the namespace, and waits for it. Sockets that fn
  // creates belong to the namespace for their whole life, whichever thread uses them later.
  void run_inside(const std::function<void()>& fn) const;
  // A TCP listener on [::]:port inside the namespace; the caller owns the descriptor.
  Expected<int> listen_tcp(std::uint16_t port) const;
  // Clamped to what keeps IPv6 alive on the device: below 1280 the kernel would drop the address.
  Expected<void> set_mtu(unsigned mtu);

  // One bridge owns the TUN device at a time. A new one asks the current one to stop and waits
  // for it, so a client that reconnects is never locked out by its stale connection.
  class BridgeLease {
   public:
    BridgeLease(BridgeLease&& other) noexcept;
    BridgeLease& operator=(BridgeLease&&) = delete;
    ~BridgeLease();
    // Readable (an eventfd) when the bridge should stop.
    int stop_fd() const { return stop_fd_; }

   private:
    friend class PhoneNetwork;
    BridgeLease(PhoneNetwork* network, int stop_fd) : network_(network), stop_fd_(stop_fd) {}
    PhoneNetwork* network_;
    int stop_fd_;
  };
  Expected<BridgeLease> acquire_bridge();
  // Asks the active bridge, if any, to stop (the simulated phone dropping the tunnel).
  void stop_bridge();

  // A stalled bridge forwards nothing in either direction; the phone looks hung. Safe to call
  // from a signal handler.
  void set_stalled(bool stalled) { stalled_.store(stalled, std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(std::memory_order_relaxed); }

 private:
  explicit PhoneNetwork(NetworkConfig config) : config_(std::move(config)) {}
  Expected<void> build();

  NetworkConfig config_;
  int ns_fd_ = -1;
  int tun_fd_ = -1;
  int control_fd_ = -1;  // an AF_INET6 datagram socket inside the namespace, for interface ioctls
  std::atomic<bool> stalled_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);

  std::mutex bridge_mutex_;
  std::condition_variable bridge_released_;
  int active_stop_fd_ = -1;
};

}  // namespace phone_sim::tunnel
