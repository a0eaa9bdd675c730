#include "tethra/services/rsd.hpp"

#include <utility>

#include "tethra/base/decimal.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra {
namespace {

constexpr auto& logger = log::module<"tethra::xpc::rsd">;

constexpr std::uint64_t messaging_protocol_version = 7;
// The capability flags a host announces in its handshake request.
constexpr std::uint64_t remote_xpc_version_flags = 0x0100000000000006;

// The optional "Properties" of one service entry; anything malformed there is as good as absent.
void read_service_properties(const plist::Dictionary& entry, RsdService& service) {
  const plist::Dictionary* properties = entry.get_dictionary("Properties");
  if (!properties) return;
  service.uses_remote_xpc = properties->get_bool("UsesRemoteXPC").value_or(false);
  if (const plist::Array* features = properties->get_array("Features")) {
    std::vector<std::string> names;
    for (const plist::Value& feature : *features)
      if (const auto* name = feature.as<std::string>()) names.push_back(*name);
    service.features = std::move(names);
  }
  if (auto version = properties->get_integer("ServiceVersion")) service.service_version = version->as_signed();
}

std::optional<RsdService> read_service(const plist::Value& value) {
  const auto* entry = value.as<plist::Dictionary>();
  if (!entry) {
    logger()->warn("Service is not a dictionary!");
    return std::nullopt;
  }
  const std::string* entitlement = entry->get_string("Entitlement");
  if (!entitlement) {
    logger()->warn("Service did not contain entitlement string");
    return std::nullopt;
  }
  const std::string* port_text = entry->get_string("Port");
  const auto port = port_text ? parse_unsigned_decimal<std::uint16_t>(*port_text) : std::nullopt;
  if (!port) {
    logger()->warn("Service did not contain port string");
    return std::nullopt;
  }
  RsdService service;
  service.entitlement = *entitlement;
  service.port = *port;
  read_service_properties(*entry, service);
  return service;
}

// Each check-in answer echoes the request it belongs to, which names the step in our errors.
Result<void> expect_request(const plist::Value& reply, std::string_view step) {
  const auto* dictionary = reply.as<plist::Dictionary>();
  const std::string* request = dictionary ? dictionary->get_string("Request") : nullptr;
  if (!request) {
    logger()->error("The {} response has no Request field", step);
    return fail(TethraError::unexpected_response("missing Request field in " + std::string(step) + " response"));
  }
  if (*request != step) {
    logger()->error("The {} response names the request {:?}", step, *request);
    return fail(TethraError::unexpected_response(std::string(step) + " request field mismatch"));
  }
  return {};
}

}  // namespace

xpc::XPCObject rsd_handshake_request(const UuidBytes& uuid) {
  xpc::XPCDictionary properties;
  properties.set("RemoteXPCVersionFlags", xpc::XPCObject::uint64(remote_xpc_version_flags));
  properties.set("SensitivePropertiesVisible", xpc::XPCObject::boolean(true));

  xpc::XPCDictionary request;
  request.set("MessageType", xpc::XPCObject(std::string("Handshake")));
  request.set("MessagingProtocolVersion", xpc::XPCObject::uint64(messaging_protocol_version));
  request.set("UUID", xpc::XPCObject(uuid));
  request.set("Properties", xpc::XPCObject(std::move(properties)));
  request.set("Services", xpc::XPCObject(xpc::XPCDictionary{}));
  return xpc::XPCObject(std::move(request));
}

Result<RsdHandshake> RsdHandshake::from_reply(const plist::Value& reply) {
  const auto* dictionary = reply.as<plist::Dictionary>();
  const plist::Dictionary* services = dictionary ? dictionary->get_dictionary("Services") : nullptr;
  if (!services) return fail(TethraError::unexpected_response("missing Services dictionary in RSD handshake"));

  RsdHandshake handshake;
  for (const auto& [name, value] : *services) {
    if (auto service = read_service(value)) handshake.services.insert_or_assign(name, std::move(*service));
  }

  const auto version = dictionary->get_integer("MessagingProtocolVersion");
  const auto protocol_version = version ? version->as_signed() : std::nullopt;
  if (!protocol_version) return fail(TethraError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
  handshake.protocol_version = *protocol_version;

  const std::string* uuid = dictionary->get_string("UUID");
  if (!uuid) return fail(TethraError::unexpected_response("missing UUID in RSD handshake"));
  handshake.uuid = *uuid;

  const plist::Dictionary* properties = dictionary->get_dictionary("Properties");
  if (!properties) return fail(TethraError::unexpected_response("missing Properties dictionary in RSD handshake"));
  handshake.properties = *properties;
  return handshake;
}

asio::awaitable<Result<RsdHandshake>> RsdHandshake::create(BoxedStream stream) {
  auto client = co_await xpc::RemoteXpcClient::connect(std::move(stream));
  if (!client) co_return fail(std::move(client.error()));
  if (auto opened = co_await client->do_handshake(); !opened) co_return fail(std::move(opened.error()));

  auto uuid = random_uuid_v4();
  if (!uuid) co_return fail(std::move(uuid.error()));
  if (auto sent = co_await client->send_message(rsd_handshake_request(*uuid), false); !sent) {
    co_return fail(std::move(sent.error()));
  }

  auto reply = co_await client->receive_message(xpc::root_channel);
  if (!reply) co_return fail(std::move(reply.error()));
  auto log = logger();
  if (log->should_log(spdlog::level::debug)) log->debug("RSD handshake reply: {}", plist::to_debug_string(*reply));
  auto handshake = from_reply(*reply);
  if (!handshake) log->error("Malformed RSD handshake reply: {}", handshake.error().message());
  co_return handshake;
}

asio::awaitable<Result<BoxedStream>> RsdHandshake::open(std::string service, TunnelHandle tunnel) const {
  auto entry = services.find(service);
  if (entry == services.end()) co_return fail(TethraError::Kind::ServiceNotFound);
  const std::uint16_t port = entry->second.port;
  // Port 0 names no service; refuse it before a SYN goes out, with a reason that says so.
  if (port == 0) {
    logger()->error("RSD service {} is listed on port 0", service);
    co_return fail(TethraError::unexpected_response("port 0 for RSD service " + service));
  }
  logger()->debug("Connecting to RSD service {} on port {}", service, port);
  auto stream = co_await tunnel.connect(port);
  if (!stream) co_return fail(TethraError::socket(stream.error()));
  co_return std::move(*stream);
}

asio::awaitable<Result<xpc::RemoteXpcClient>> RsdHandshake::connect_xpc(std::string service, TunnelHandle tunnel) const {
  auto stream = co_await open(std::move(service), std::move(tunnel));
  if (!stream) co_return fail(std::move(stream.error()));
  auto client = co_await xpc::RemoteXpcClient::connect(std::move(*stream));
  if (!client) co_return fail(std::move(client.error()));
  if (auto opened = co_await client->do_handshake(); !opened) co_return fail(std::move(opened.error()));
  co_return std::move(*client);
}

asio::awaitable<Result<Tethra>> RsdHandshake::connect_plist(std::string service, TunnelHandle tunnel) const {
  auto stream = co_await open(std::move(service), std::move(tunnel));
  if (!stream) co_return fail(std::move(stream.error()));
  // The check-in's Label is our handshake's UUID, so the connection carries it as its label too.
  Tethra connection(std::move(*stream), uuid);

  const plist::Dictionary checkin{
      {"Label", plist::Value(uuid)},
      {"ProtocolVersion", plist::Value("2")},
      {"Request", plist::Value("RSDCheckin")},
  };
  if (auto sent = co_await connection.send_plist(checkin); !sent) co_return fail(std::move(sent.error()));

  auto checked_in = co_await connection.read_plist_value();
  if (!checked_in) co_return fail(std::move(checked_in.error()));
  if (auto ok = expect_request(*checked_in, "RSDCheckin"); !ok) co_return fail(std::move(ok.error()));

  auto started = co_await connection.read_plist_value();
  if (!started) co_return fail(std::move(started.error()));
  if (auto ok = expect_request(*started, "StartService"); !ok) co_return fail(std::move(ok.error()));
  co_return std::move(connection);
}

}  // namespace tethra
