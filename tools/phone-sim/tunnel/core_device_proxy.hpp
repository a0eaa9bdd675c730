#pragma once
// The phone's CoreDeviceProxy service: the CDTunnel handshake, then raw IP packets bridged
// between the service stream and the TUN device of the phone's network.
//
// Use from the simulated phone, once lockdown has handed the service connection over:
//
//   auto network = PhoneNetwork::create();            // once, at start-up
//   auto servers = TestServers::start(**network);      // optional; RSD etc. use listen_tcp()
//   ...
//   ProxyReport report = serve_core_device_proxy(fd, ssl_or_null, **network, config);
//
// serve_core_device_proxy blocks until the host closes the stream (or a newer CoreDeviceProxy
// connection takes the network over); it never closes fd or frees ssl.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "tunnel/channel.hpp"
#include "tunnel/packet_bridge.hpp"
#include "tunnel/phone_network.hpp"

namespace phone_sim::tunnel {

// Where the phone's service discovery listens inside the tunnel, and what the handshake announces.
inline constexpr std::uint16_t kRsdPort = 58783;

struct ProxyConfig {
  // The reply's "clientParameters".
  std::string client_address = kDefaultClientAddress;
  std::optional<std::string> netmask = kDefaultNetmask;  // nullopt: member left out
  // The granted MTU; nullopt leaves the member out. The TUN device follows it (within
  // 1280..65535, what keeps IPv6 on the device).
  std::optional<std::uint32_t> mtu = 16000;
  // "serverRSDPort"; nullopt leaves the member out.
  std::optional<std::uint16_t> rsd_port = kRsdPort;
  // Replaces the whole reply body (malformed replies for fault tests).
  std::optional<nlohmann::json> reply_body;
  // Replaces the whole reply, framing included (a wrong magic, a short body).
  std::optional<std::string> reply_bytes;
  // Hang up right after the reply instead of bridging.
  bool close_after_handshake = false;
  BridgeFaults faults;
};

struct ProxyReport {
  // The request's JSON body exactly as received, for tests that assert on the wire.
  std::string request_body;
  bool handshake_done = false;
  BridgeReport bridge;
  std::string error;  // empty when the host ended the session in good order
};

// The reply body that config describes, server address taken from the network.
nlohmann::json handshake_reply(const ProxyConfig& config, const std::string& server_address);

ProxyReport serve_core_device_proxy(int fd, SSL* ssl, PhoneNetwork& network, const ProxyConfig& config);
ProxyReport serve_core_device_proxy(Channel& channel, PhoneNetwork& network, const ProxyConfig& config);

}  // namespace phone_sim::tunnel
