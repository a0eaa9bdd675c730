#pragma once
// The services inside the phone's private network, which the host reaches through the
// CoreDeviceProxy tunnel: each listens on its port of the kernel's TCP in the network namespace
// from the moment the namespace exists, one thread per connection. Like the lockdown services,
// each lives in a file of its own and registers itself with a static NetworkServiceRegistration.
//
// Every phone has a namespace of its own, so a connection is answered as that phone's scenario
// says and recorded with its udid, whichever other phones have tunnels up at the same time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim.hpp"

namespace phone_sim {

namespace tunnel {
class PhoneNetwork;
}

class NetworkContext {
 public:
  NetworkContext(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, std::string service, int fd,
                 tunnel::PhoneNetwork& network);

  Sim& sim() { return sim_; }
  const PhoneConfig& phone() const { return phone_; }
  std::uint32_t device_id() const { return device_id_; }
  const std::string& service() const { return service_; }
  // The accepted TCP connection; closed by the caller once the handler returns.
  int fd() const { return fd_; }
  // The service's object in the phone's "services" (empty when the scenario has none).
  const Json& knobs() const;
  // A record line with the phone's udid and device id added.
  void record(Json entry);
  // Drops the CoreDeviceProxy tunnel that carries this connection, as a phone that goes away.
  void stop_tunnel();

 private:
  Sim& sim_;
  const PhoneConfig& phone_;
  std::uint32_t device_id_;
  std::string service_;
  int fd_;
  tunnel::PhoneNetwork& network_;
};

using NetworkHandler = std::function<void(NetworkContext&)>;

struct NetworkService {
  std::string name;
  std::uint16_t port = 0;
  // How the service table lists it; RSD itself is not listed.
  bool listed = true;
  std::string entitlement;
  Json properties = Json::object();
  NetworkHandler handler;
};

void register_network_service(NetworkService service);
const std::vector<NetworkService>& network_services();

struct NetworkServiceRegistration {
  explicit NetworkServiceRegistration(NetworkService service) { register_network_service(std::move(service)); }
};

// Which of its phone's tunnels brought a network's connections: the phone may be listed under
// several device numbers (USB and network), and record lines carry the daemon connection of the
// tunnel. The latest tunnel of the phone wins, as only one bridge owns the network at a time.
class TunnelOwner {
 public:
  explicit TunnelOwner(const PhoneConfig& phone) : phone_(phone) {}
  const PhoneConfig& phone() const { return phone_; }
  // Called on the tunnel's thread, whose current_connection is the tunnel's daemon connection.
  void opened(std::uint32_t device_id);
  struct Latest {
    std::uint32_t device_id = 0;
    long connection = 0;
  };
  Latest latest() const;

 private:
  const PhoneConfig& phone_;
  mutable std::mutex mutex_;
  Latest latest_;
};

// Starts every registered service inside one phone's network; called once, when the network is
// made. Both arguments live as long as the simulator. An empty text on success, else what failed.
std::string start_network_services(Sim& sim, tunnel::PhoneNetwork& network, TunnelOwner& owner);

// Servers beside the phone (a web server, a signing server): started once when the simulator
// starts, before it says "ready". A later server registers itself from its own file.
using SideServer = std::function<void(Sim&)>;
void register_side_server(const std::string& name, SideServer start);
void start_side_servers(Sim& sim);

// The signing server's loopback port, made on first use: the web server also passes its path on
// to it over https, so that a client's ticket request can be tried over TLS and through a proxy.
std::uint16_t signing_server_port();

// Where the web server keeps the newer build manifest that it serves under ddi_url_newer: the
// served one with a build for every phone of the scenario. The signing server takes its builds too.
std::string newer_build_manifest_path(const Sim& sim);

struct SideServerRegistration {
  SideServerRegistration(const std::string& name, SideServer start) { register_side_server(name, std::move(start)); }
};

}  // namespace phone_sim
