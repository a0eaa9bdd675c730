// The CoreDevice location service inside the phone's network (RemoteXPC). Every invocation is
// recorded as one line and answered on the reply stream (3) with {"CoreDevice.output": {}}.
// The service's object in the phone's "services" tunes it:
//   "output": V        the action's output instead of {}
//   "error": V         {"CoreDevice.error": V} instead of an output
//   "reply": {...}     the whole reply instead
//   "close_tunnel": true   drop the CoreDeviceProxy tunnel instead of answering
// and the HTTP/2 knobs and reply faults of the RemoteXPC services (README.md).
#include "network_services.hpp"
#include "remote/http2_server.hpp"
#include "remote/xpc.hpp"

namespace phone_sim {

namespace {

constexpr const char* location_name = "com.apple.coredevice.locationservice";
constexpr std::uint16_t location_port = 53017;
constexpr std::uint32_t reply_stream = 3;

Json text_or_null(const xpc::Object& request, const char* key) {
  const xpc::Object* value = request.find(key);
  return value ? xpc::to_json(*value) : Json(nullptr);
}

Json invocation_record(const xpc::Object& request, const xpc::Message& message, std::uint32_t stream) {
  Json keys = Json::array();
  for (const auto& [key, value] : std::get<xpc::Entries>(request.value)) keys.push_back(key);
  return {{"channel", "location"},
          {"action", text_or_null(request, "CoreDevice.actionIdentifier")},
          {"feature", text_or_null(request, "CoreDevice.featureIdentifier")},
          {"input", text_or_null(request, "CoreDevice.input")},
          {"request_keys", keys},
          {"invocation", text_or_null(request, "CoreDevice.invocationIdentifier")},
          {"device_identifier", text_or_null(request, "CoreDevice.deviceIdentifier")},
          {"stream", stream},
          {"flags", message.flags}};
}

Json reply_for(const Json& knobs) {
  if (knobs.contains("reply")) return knobs["reply"];
  if (knobs.contains("error")) return {{"CoreDevice.error", knobs["error"]}};
  return {{"CoreDevice.output", knobs.value("output", Json::object())}};
}

void serve_location(NetworkContext& context) {
  const Json& knobs = context.knobs();
  const auto faults = remote::ReplyFaults::from(knobs);
  std::string end = remote::XpcConnection::serve(
      context.fd(), remote::Http2Settings::from(knobs),
      [&](remote::XpcConnection& connection, std::uint32_t stream, const xpc::Message& message) {
        bool invocation = message.object && message.object->find("CoreDevice.actionIdentifier");
        if (!invocation) {
          Json entry = {{"channel", "location"}, {"event", "xpc"}, {"stream", stream}, {"flags", message.flags}};
          if (message.object) entry["message"] = xpc::to_json(*message.object);
          context.record(entry);
          return;
        }
        context.record(invocation_record(*message.object, message, stream));
        if (knobs.value("close_tunnel", false)) {
          context.stop_tunnel();
          return;
        }
        xpc::Message reply{xpc::always_set | xpc::data_flag | xpc::reply_flag, xpc::from_json(reply_for(knobs)),
                           message.id};
        connection.reply(reply_stream, reply, faults);
      },
      [&](Json event) {
        event["channel"] = "location";
        context.record(std::move(event));
      });
  context.record({{"channel", "location"}, {"event", "closed"}, {"end", end}});
}

const NetworkServiceRegistration location({.name = location_name,
                                           .port = location_port,
                                           .listed = true,
                                           .entitlement = "com.apple.private.CoreDevice.canSimulateLocation",
                                           .properties = {{"Features", {"com.apple.coredevice.feature.simulatelocation"}},
                                                          {"ServiceVersion", 1},
                                                          {"UsesRemoteXPC", true}},
                                           .handler = serve_location});

}  // namespace

}  // namespace phone_sim
