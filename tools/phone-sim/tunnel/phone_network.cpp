/*
 * Builds a separate network namespace holding a loopback and a TUN interface, and controls who may
 * bridge packets through that device. create() runs build() on a short-lived thread, and the
 * descriptors opened there keep the namespace reachable from the rest of the process. Later work
 * enters it through run_inside() or acts on it through control_fd_. One bridge at a time holds a
 * BridgeLease; active_stop_fd_, guarded by bridge_mutex_, is its stop signal and is -1 when there
 * is none. A new lease or the destructor signals the holder and waits until its lease is
 * destroyed.
 */
#include "tunnel/phone_network.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phone_sim::tunnel {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Resets the caller's descriptor to -1, so a second call does nothing and members that were never
// opened are skipped.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ifreq interface_request(const std::string& name) {
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // null-terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

Expected<void> set_interface_up(int control_fd, const std::string& name) {
  ifreq request = interface_request(name);
  // SIOCSIFFLAGS writes the whole flag word, so the current flags are fetched first and IFF_UP is
  // added to them.
  if (ioctl(control_fd, SIOCGIFFLAGS, &request) < 0) return std::unexpected(errno_text("SIOCGIFFLAGS"));
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(control_fd, SIOCSIFFLAGS, &request) < 0) return std::unexpected(errno_text("SIOCSIFFLAGS"));
  return {};
}

// Best effort: quietens the interface (no link-local address, no router solicitations) and makes
// sure a new address is usable at once. The address itself is also added with IFA_F_NODAD.
void write_ipv6_settings(const std::string& name) {
  const std::pair<const char*, const char*> settings[] = {
      {"disable_ipv6", "0"}, {"accept_dad", "0"}, {"addr_gen_mode", "1"}, {"router_solicitations", "0"}};
  for (const auto& [key, value] : settings) {
    // These paths show the namespace of the calling thread, so this must run on the thread that
    // called unshare(). A file that does not open is passed over, as writing to a failed stream
    // does nothing.
    std::ofstream file("/proc/sys/net/ipv6/conf/" + name + "/" + key);
    file << value;
  }
}

// rtnetlink RTM_NEWADDR: ioctl(SIOCSIFADDR) cannot ask for "no duplicate address detection", and
// without it the address stays tentative for a second or more and the kernel will not answer.
Expected<void> add_address_without_dad(int ifindex, const in6_addr& address, unsigned prefix_length) {
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return std::unexpected(errno_text("netlink socket"));
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  request.header.nlmsg_type = RTM_NEWADDR;
  // NLM_F_EXCL makes an address that already exists an error. NLM_F_ACK asks for an answer on
  // success too; without it the recv() below would wait for a message that never comes.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET6;
  request.message.ifa_prefixlen = static_cast<unsigned char>(prefix_length);
  request.message.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
  request.message.ifa_scope = RT_SCOPE_UNIVERSE;
  request.message.ifa_index = static_cast<unsigned>(ifindex);
  std::size_t length = NLMSG_LENGTH(sizeof(ifaddrmsg));
  // The header and message take 24 bytes and each attribute 4 + 16 = 20, so length goes 24, 44, 64
  // and the attributes use 40 of their 64 bytes.
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof(address));
    std::memcpy(RTA_DATA(attribute), &address, sizeof(address));
    length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
  }
  request.header.nlmsg_len = static_cast<unsigned>(length);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    // The text is built before close(), which may change errno.
    std::string text = errno_text("netlink send");
    close(sock);
    return std::unexpected(text);
  }
  alignas(nlmsghdr) char reply[4096];
  ssize_t n = recv(sock, reply, sizeof(reply), 0);
  close(sock);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return std::unexpected("netlink: short reply");
  auto* header = reinterpret_cast<nlmsghdr*>(reply);
  if (header->nlmsg_type != NLMSG_ERROR) return std::unexpected("netlink: unexpected reply");
  auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
  // An acknowledgement is an NLMSG_ERROR message with code 0; a failure carries a negated errno
  // value.
  if (error->error != 0) return std::unexpected(std::string("netlink RTM_NEWADDR: ") + std::strerror(-error->error));
  return {};
}

}  // namespace

Expected<std::unique_ptr<PhoneNetwork>> PhoneNetwork::create(const NetworkConfig& config) {
  std::unique_ptr<PhoneNetwork> network(new PhoneNetwork(config));
  Expected<void> built;
  // unshare() moves only the calling thread, so a throwaway thread does it and the rest of the
  // process keeps the machine's network.
  std::thread([&] { built = network->build(); }).join();
  // The thread has been joined, so built is final. On failure the destructor closes whatever
  // build() had opened.
  if (!built) return std::unexpected(built.error());
  return network;
}

// Must run on a thread that can be thrown away, because unshare() changes the caller's namespace
// for good. The configuration is checked before anything is created.
Expected<void> PhoneNetwork::build() {
  in6_addr address{};
  if (inet_pton(AF_INET6, config_.server_address.c_str(), &address) != 1)
    return std::unexpected("not an IPv6 address: " + config_.server_address);
  if (config_.prefix_length > 128) return std::unexpected("prefix length above 128");
  // With IFNAMSIZ at 16, the longest name accepted has 15 characters, leaving room for the
  // terminating null.
  if (config_.interface_name.empty() || config_.interface_name.size() >= IFNAMSIZ)
    return std::unexpected("bad interface name");

  if (unshare(CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(CLONE_NEWNET) (needs root)"));
  // thread-self matters here: /proc/self would lead to the main thread's namespace, which is
  // unchanged. The open descriptor also keeps the new namespace alive once this thread ends.
  ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (ns_fd_ < 0) return std::unexpected(errno_text("open network namespace"));
  // A socket stays in the namespace it was created in, so set_mtu() can use this one from any
  // thread.
  control_fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control_fd_ < 0) return std::unexpected(errno_text("control socket"));
  if (auto up = set_interface_up(control_fd_, "lo"); !up) return up;

  tun_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun_fd_ < 0) return std::unexpected(errno_text("open /dev/net/tun"));
  ifreq request = interface_request(config_.interface_name);
  // IFF_NO_PI leaves out the 4-byte prefix, so each read or write on the device is a bare IP
  // packet, as the bridge expects.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun_fd_, TUNSETIFF, &request) < 0) return std::unexpected(errno_text("TUNSETIFF"));

  write_ipv6_settings(config_.interface_name);
  if (auto mtu = set_mtu(config_.mtu); !mtu) return mtu;
  request = interface_request(config_.interface_name);
  // The kernel's default queue of 500 packets overflows in bursts of a fast sender.
  request.ifr_qlen = 4096;
  // The result is ignored, as the device also works with its default queue length.
  ioctl(control_fd_, SIOCSIFTXQLEN, &request);
  // The request's values share one union, so it is built afresh instead of carrying the queue
  // length over.
  request = interface_request(config_.interface_name);
  if (ioctl(control_fd_, SIOCGIFINDEX, &request) < 0) return std::unexpected(errno_text("SIOCGIFINDEX"));
  if (auto added = add_address_without_dad(request.ifr_ifindex, address, config_.prefix_length); !added)
    return added;
  return set_interface_up(control_fd_, config_.interface_name);
}

// A running bridge uses tun_fd_, and its lease locks bridge_mutex_ on release, so both must
// outlast it. The destructor therefore waits before closing any descriptor.
PhoneNetwork::~PhoneNetwork() {
  {
    std::unique_lock lock(bridge_mutex_);
    if (active_stop_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(active_stop_fd_, &one, sizeof(one));
      bridge_released_.wait(lock, [&] { return active_stop_fd_ < 0; });
    }
  }
  close_fd(tun_fd_);
  close_fd(control_fd_);
  close_fd(ns_fd_);
}

// setns() affects only the new thread. If it fails, fn is not called and nothing is reported, so a
// caller that needs to know presets a failure, as listen_tcp() does. The join lets fn capture
// locals by reference.
void PhoneNetwork::run_inside(const std::function<void()>& fn) const {
  std::thread([&] {
    if (setns(ns_fd_, CLONE_NEWNET) != 0) return;
    fn();
  }).join();
}

Expected<int> PhoneNetwork::listen_tcp(std::uint16_t port) const {
  Expected<int> result = std::unexpected("could not enter the phone's network namespace");
  run_inside([&] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = std::unexpected(errno_text("socket"));
      return;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 64) != 0) {
      result = std::unexpected(errno_text("bind/listen"));
      close(fd);
      return;
    }
    // The socket keeps the phone's namespace after this thread ends, so the caller can accept from
    // any thread. The descriptor is the caller's to close.
    result = fd;
  });
  return result;
}

Expected<void> PhoneNetwork::set_mtu(unsigned mtu) {
  ifreq request = interface_request(config_.interface_name);
  // Values out of range are adjusted without an error: 500 becomes 1280 and 70000 becomes 65535.
  request.ifr_mtu = static_cast<int>(std::clamp(mtu, 1280u, 65535u));
  if (ioctl(control_fd_, SIOCSIFMTU, &request) < 0) return std::unexpected(errno_text("SIOCSIFMTU"));
  return {};
}

Expected<PhoneNetwork::BridgeLease> PhoneNetwork::acquire_bridge() {
  std::unique_lock lock(bridge_mutex_);
  if (active_stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(active_stop_fd_, &one, sizeof(one));
    // wait() gives up the mutex while it sleeps, which lets the old lease's destructor take it and
    // clear active_stop_fd_.
    bridge_released_.wait(lock, [&] { return active_stop_fd_ < 0; });
  }
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text("eventfd"));
  active_stop_fd_ = fd;
  return BridgeLease(this, fd);
}

// Only signals and returns at once; active_stop_fd_ stays set until the bridge gives up its lease.
void PhoneNetwork::stop_bridge() {
  std::lock_guard lock(bridge_mutex_);
  if (active_stop_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(active_stop_fd_, &one, sizeof(one));
}

// The source is left with a null network_, so its destructor does nothing and the lease is
// released once.
PhoneNetwork::BridgeLease::BridgeLease(BridgeLease&& other) noexcept
    : network_(std::exchange(other.network_, nullptr)), stop_fd_(std::exchange(other.stop_fd_, -1)) {}

PhoneNetwork::BridgeLease::~BridgeLease() {
  if (network_ == nullptr) return;
  std::lock_guard lock(network_->bridge_mutex_);
  // Closed under the same lock that guards the writes to it, so no stop signal can reach a closed
  // or reused descriptor number.
  close(stop_fd_);
  network_->active_stop_fd_ = -1;
  network_->bridge_released_.notify_all();
}

}  // namespace phone_sim::tunnel
