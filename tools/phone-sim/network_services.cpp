#include "network_services.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/phone_network.hpp"

namespace phone_sim {

namespace {

// Built on first call, so static registrations in other source files can use it whatever order the
// files are initialised in.
std::vector<NetworkService>& registry() {
  static std::vector<NetworkService> services;
  return services;
}

std::vector<std::pair<std::string, SideServer>>& side_registry() {
  static std::vector<std::pair<std::string, SideServer>> servers;
  return servers;
}

void serve_connection(Sim& sim, tunnel::PhoneNetwork& network, const TunnelOwner& owner, const NetworkService& service,
                      int fd) {
  const TunnelOwner::Latest latest = owner.latest();
  // Record lines carry the daemon connection of the tunnel that brought this one.
  current_connection = latest.connection;
  const PhoneConfig& phone = owner.phone();
  sim.log(service.name + ": connection for " + phone.udid);
  NetworkContext context(sim, phone, latest.device_id, service.name, fd, network);
  try {
    service.handler(context);
  } catch (const std::exception& e) {
    // A scenario value of an unexpected shape ends this connection, not the simulator.
    sim.log(service.name + ": " + e.what());
    context.record({{"service", service.name}, {"event", "failed"}, {"failure", e.what()}});
  }
  ::close(fd);
}

}  // namespace

NetworkContext::NetworkContext(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, std::string service,
                               int fd, tunnel::PhoneNetwork& network)
    : sim_(sim), phone_(phone), device_id_(device_id), service_(std::move(service)), fd_(fd), network_(network) {}

// The shared empty object lets a reference be returned even when the phone has no entry for this
// service.
const Json& NetworkContext::knobs() const {
  static const Json empty = Json::object();
  auto it = phone_.services.find(service_);
  return it == phone_.services.end() ? empty : it->second.raw;
}

void NetworkContext::record(Json entry) {
  Json line = Json::object();
  for (auto& [key, value] : entry.items()) line[key] = value;
  // The handler's own values win: an entry that already has "udid" keeps it, and only missing keys
  // are appended.
  if (!line.contains("udid")) line["udid"] = phone_.udid;
  if (!line.contains("device_id")) line["device_id"] = device_id_;
  sim_.recorder->write(std::move(line));
}

void NetworkContext::stop_tunnel() { network_.stop_bridge(); }

void register_network_service(NetworkService service) { registry().push_back(std::move(service)); }

const std::vector<NetworkService>& network_services() { return registry(); }

void TunnelOwner::opened(std::uint32_t device_id) {
  std::lock_guard lock(mutex_);
  latest_ = {device_id, current_connection};
}

TunnelOwner::Latest TunnelOwner::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::string start_network_services(Sim& sim, tunnel::PhoneNetwork& network, TunnelOwner& owner) {
  for (const NetworkService& service : registry()) {
    auto fd = network.listen_tcp(service.port);
    if (!fd) return service.name + ": " + fd.error();
    // Listeners and their threads live as long as the simulator, like the network itself.
    std::thread([&sim, &network, &owner, &service, listener = *fd] {
      for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([&sim, &network, &owner, &service, client] {
          serve_connection(sim, network, owner, service, client);
        }).detach();
      }
    }).detach();
  }
  return {};
}

void register_side_server(const std::string& name, SideServer start) {
  side_registry().emplace_back(name, std::move(start));
}

// Starts run one after another on the calling thread in registration order, so each must return
// for the next to begin.
void start_side_servers(Sim& sim) {
  for (auto& [name, start] : side_registry()) {
    sim.log("starting " + name);
    start(sim);
  }
}

}  // namespace phone_sim
