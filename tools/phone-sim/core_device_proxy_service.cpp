// CoreDeviceProxy as a lockdown service: each phone's private network (a network namespace with a
// TUN device and the kernel's TCP) is made on that phone's first connection and kept for the
// simulator's life, with the test services listening inside it. A network of its own per phone
// lets many phones hold tunnels at once, each answered as its own scenario says. Scenario knobs,
// all optional:
//   "mtu": N | null, "rsd_port": N | null, "client_address": "...", "netmask": "..." | null,
//   "reply_body": {...}, "reply_bytes": "<base64>", "close_after_handshake": true,
//   "drop" / "duplicate" / "reorder": fraction, "seed": N, "stall_after_packets": N
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "network_services.hpp"
#include "plist_json.hpp"
#include "sim.hpp"
#include "tunnel/core_device_proxy.hpp"
#include "tunnel/test_services.hpp"

namespace phone_sim {

namespace {

using tunnel::PhoneNetwork;
using tunnel::ProxyConfig;
using tunnel::TestServers;

struct Network {
  explicit Network(const PhoneConfig& phone) : owner(phone) {}
  std::once_flag made;
  TunnelOwner owner;
  std::unique_ptr<PhoneNetwork> network;
  std::unique_ptr<TestServers> servers;
  std::string failure;
};

// Made once per phone: creating a namespace needs privileges and the services must keep their
// ports. Never destroyed, as the listeners' threads refer to it until the process ends.
Network& network_of(Sim& sim, const PhoneConfig& phone) {
  static std::mutex mutex;
  static std::map<std::string, Network*> networks;
  Network* entry;
  {
    std::lock_guard lock(mutex);
    Network*& slot = networks[phone.udid];
    if (!slot) slot = new Network(phone);
    entry = slot;
  }
  // Outside the map's lock: another phone's first tunnel need not wait for this namespace.
  std::call_once(entry->made, [&sim, entry] {
    auto network = PhoneNetwork::create();
    if (!network) {
      entry->failure = network.error();
      return;
    }
    auto servers = TestServers::start(**network);
    if (!servers) {
      entry->failure = servers.error();
      return;
    }
    entry->network = std::move(*network);
    entry->servers = std::move(*servers);
    // The listeners keep a reference to the network, which stays even when one of them failed.
    entry->failure = start_network_services(sim, *entry->network, entry->owner);
  });
  return *entry;
}

ProxyConfig proxy_config(const Json& knobs) {
  ProxyConfig config;
  if (knobs.contains("mtu")) {
    if (knobs["mtu"].is_null()) config.mtu.reset();
    else config.mtu = knobs["mtu"].get<std::uint32_t>();
  }
  if (knobs.contains("rsd_port")) {
    if (knobs["rsd_port"].is_null()) config.rsd_port.reset();
    else config.rsd_port = knobs["rsd_port"].get<std::uint16_t>();
  }
  if (knobs.contains("client_address")) config.client_address = knobs["client_address"].get<std::string>();
  if (knobs.contains("netmask")) {
    if (knobs["netmask"].is_null()) config.netmask.reset();
    else config.netmask = knobs["netmask"].get<std::string>();
  }
  if (knobs.contains("reply_body")) config.reply_body = nlohmann::json::parse(knobs["reply_body"].dump());
  if (knobs.contains("reply_bytes")) config.reply_bytes = base64_decode(knobs["reply_bytes"].get<std::string>());
  config.close_after_handshake = knobs.value("close_after_handshake", false);
  auto& faults = config.faults;
  faults.to_phone.drop = faults.to_host.drop = knobs.value("drop", 0.0);
  faults.to_phone.duplicate = faults.to_host.duplicate = knobs.value("duplicate", 0.0);
  faults.to_phone.reorder = faults.to_host.reorder = knobs.value("reorder", 0.0);
  faults.seed = knobs.value("seed", std::uint64_t{1});
  faults.stall_after_packets = knobs.value("stall_after_packets", std::uint64_t{0});
  return config;
}

void serve_proxy(ServiceContext& context) {
  Network& own = network_of(context.sim(), context.phone());
  if (!own.network || !own.failure.empty()) {
    context.record({{"event", "tunnel"}, {"ok", false}, {"failure", own.failure}});
    return;
  }
  ProxyConfig config = proxy_config(context.config().raw);
  own.owner.opened(context.device_id());
  auto* tls = dynamic_cast<TlsStream*>(&context.stream());
  tunnel::ProxyReport report =
      serve_core_device_proxy(context.stream().fd(), tls ? tls->ssl() : nullptr, *own.network, config);
  Json request = Json::parse(report.request_body, nullptr, false);
  context.record({{"event", "tunnel"},
                  {"ok", report.error.empty()},
                  {"handshake_request", request.is_discarded() ? Json(report.request_body) : request},
                  {"handshake_done", report.handshake_done},
                  {"packets_to_phone", report.bridge.to_phone.packets},
                  {"packets_to_host", report.bridge.to_host.packets},
                  {"end", report.bridge.end},
                  {"failure", report.error}});
}

const ServiceRegistration proxy("com.apple.internal.devicecompute.CoreDeviceProxy", serve_proxy);

}  // namespace

}  // namespace phone_sim
