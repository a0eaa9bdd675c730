// Remote Service Discovery inside the phone's network, on the port that the CDTunnel handshake
// announces: answers the host's "Handshake" with the phone's service table, built from the
// services registered in the network. The phone's "rsd" object in the scenario tunes it:
//   "omit": [name, ...]            services left out of the table
//   "services": {name: entry|null}  entries added or replaced verbatim (null drops one)
//   "uuid", "properties", "messaging_protocol_version"   the reply's other members
//   "reply": {...}                  the whole reply instead
// and the HTTP/2 knobs and reply faults of the RemoteXPC services (README.md).
#include "network_services.hpp"
#include "remote/http2_server.hpp"
#include "remote/xpc.hpp"
#include "tunnel/core_device_proxy.hpp"

namespace phone_sim {

namespace {

constexpr const char* rsd_name = "com.apple.internal.rsd";

Json service_table(const Json& knobs) {
  Json table = Json::object();
  const auto omitted = knobs.value("omit", std::vector<std::string>{});
  for (const NetworkService& service : network_services()) {
    if (!service.listed || std::find(omitted.begin(), omitted.end(), service.name) != omitted.end()) continue;
    table[service.name] = {{"Entitlement", service.entitlement},
                           {"Port", std::to_string(service.port)},
                           {"Properties", service.properties}};
  }
  const Json replaced = knobs.value("services", Json::object());
  for (const auto& [name, entry] : replaced.items()) {
    if (entry.is_null()) table.erase(name);
    else table[name] = entry;
  }
  return table;
}

Json handshake_reply(const PhoneConfig& phone, const Json& knobs) {
  if (knobs.contains("reply")) return knobs["reply"];
  return {{"MessageType", "Handshake"},
          {"MessagingProtocolVersion", {{"$uint64", knobs.value("messaging_protocol_version", 7)}}},
          {"Properties", knobs.value("properties", Json{{"UniqueDeviceID", phone.udid}})},
          {"Services", service_table(knobs)},
          {"UUID", knobs.value("uuid", random_uuid())}};
}

void serve_rsd(NetworkContext& context) {
  const Json knobs = context.phone().raw.value("rsd", Json::object());
  const auto faults = remote::ReplyFaults::from(knobs);
  std::string end = remote::XpcConnection::serve(
      context.fd(), remote::Http2Settings::from(knobs),
      [&](remote::XpcConnection& connection, std::uint32_t stream, const xpc::Message& message) {
        const xpc::Object* type = message.object ? message.object->find("MessageType") : nullptr;
        const auto* text = type ? std::get_if<std::string>(&type->value) : nullptr;
        const bool handshake = text && *text == "Handshake";
        Json entry = {{"channel", "rsd"}};
        if (!handshake) entry["event"] = "xpc";
        entry["stream"] = stream;
        entry["flags"] = message.flags;
        if (message.object) entry[handshake ? "request" : "message"] = xpc::to_json(*message.object);
        context.record(entry);
        if (!handshake) return;
        xpc::Message reply{xpc::always_set | xpc::data_flag, xpc::from_json(handshake_reply(context.phone(), knobs)),
                           message.id};
        connection.reply(stream, reply, faults);
      },
      [&](Json event) {
        event["channel"] = "rsd";
        context.record(std::move(event));
      });
  context.record({{"channel", "rsd"}, {"event", "closed"}, {"end", end}});
}

const NetworkServiceRegistration rsd({.name = rsd_name,
                                      .port = tunnel::kRsdPort,
                                      .listed = false,
                                      .entitlement = {},
                                      .properties = Json::object(),
                                      .handler = serve_rsd});

}  // namespace

}  // namespace phone_sim
