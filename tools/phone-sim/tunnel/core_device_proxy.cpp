/*
 * Runs one tunnel session on a channel: reads and checks the host's framed JSON request, answers
 * it, then hands the channel to run_packet_bridge. Requests and normal replies share one frame
 * layout: the magic, a two-byte length and the body. The device's MTU is set before the reply is
 * sent, and bridging starts only after the whole reply is written. Each step that fails puts its
 * text in the report and ends the session.
 */
#include "tunnel/core_device_proxy.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace phone_sim::tunnel {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l'};

// The length is big-endian: a 300-byte body gives 0x01 0x2c. Only 16 bits are kept, so the caller
// must refuse bodies above 0xffff first.
std::vector<std::uint8_t> frame(const std::string& body) {
  std::vector<std::uint8_t> bytes(kMagic.begin(), kMagic.end());
  bytes.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Reads the host's request; returns an error text, or empty on success.
std::string read_request(Channel& channel, ProxyReport& report) {
  std::array<std::uint8_t, 10> head{};
  if (!channel.read_exact(head)) return "stream ended before the CDTunnel request";
  if (!std::equal(kMagic.begin(), kMagic.end(), head.begin())) return "request without the CDTunnel magic";
  // The shift binds tighter than the or: bytes 1 and 44 give 256 + 44 = 300.
  std::size_t length = std::size_t{head[8]} << 8 | head[9];
  std::string body(length, '\0');
  if (!channel.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())))
    return "stream ended inside the CDTunnel request";
  // Stored before parsing, so a rejected request can still be seen in the report.
  report.request_body = body;
  // The false turns parse exceptions off; bad JSON comes back as a discarded value.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return "CDTunnel request is not a JSON object";
  if (request.value("type", "") != "clientHandshakeRequest") return "CDTunnel request of the wrong type";
  return {};
}

}  // namespace

nlohmann::json handshake_reply(const ProxyConfig& config, const std::string& server_address) {
  // A replacement body goes out unchanged, so mtu, netmask and the other fields do not appear in
  // it, though the device still follows config.mtu.
  if (config.reply_body) return *config.reply_body;
  nlohmann::json client = {{"address", config.client_address}};
  if (config.mtu) client["mtu"] = *config.mtu;
  if (config.netmask) client["netmask"] = *config.netmask;
  nlohmann::json reply = {
      {"type", "serverHandshakeResponse"},
      {"clientParameters", client},
      {"serverAddress", server_address},
  };
  if (config.rsd_port) reply["serverRSDPort"] = *config.rsd_port;
  return reply;
}

ProxyReport serve_core_device_proxy(int fd, SSL* ssl, PhoneNetwork& network, const ProxyConfig& config) {
  Channel channel(fd, ssl);
  return serve_core_device_proxy(channel, network, config);
}

ProxyReport serve_core_device_proxy(Channel& channel, PhoneNetwork& network, const ProxyConfig& config) {
  ProxyReport report;
  report.error = read_request(channel, report);
  if (!report.error.empty()) return report;

  std::vector<std::uint8_t> reply;
  if (config.reply_bytes) {
    // These bytes skip both frame() and the length check.
    reply.assign(config.reply_bytes->begin(), config.reply_bytes->end());
  } else {
    std::string body = handshake_reply(config, network.server_address()).dump();
    if (body.size() > 0xffff) {
      report.error = "reply body too long for its length field";
      return report;
    }
    reply = frame(body);
  }
  // Without a granted MTU the host assumes 1500.
  if (auto set = network.set_mtu(config.mtu.value_or(1500)); !set) {
    report.error = set.error();
    return report;
  }
  if (!channel.write_all(reply)) {
    report.error = "stream failed while sending the CDTunnel reply";
    return report;
  }
  report.handshake_done = true;
  if (config.close_after_handshake) return report;

  report.bridge = run_packet_bridge(channel, network, config.faults);
  // The two orderly ends leave error empty; the text of another end is copied into it.
  if (report.bridge.end != "host closed" && report.bridge.end != "stopped") report.error = report.bridge.end;
  return report;
}

}  // namespace phone_sim::tunnel
