// The image mounter's RSD shim inside the phone's network: the check-in (the host's
// "RSDCheckin", answered with "RSDCheckin" and then "StartService", each a length-prefixed
// property list), then the same commands as through lockdown. The service's object in the
// phone's "services" takes "rules" as the lockdown services do, and "checkin_replies": [...]
// to answer the check-in with these property lists instead.
#include <unistd.h>

#include "image_mounter.hpp"
#include "network_services.hpp"

namespace phone_sim {

namespace {

constexpr const char* shim_name = "com.apple.mobile.mobile_image_mounter.shim.remote";
constexpr std::uint16_t shim_port = 53019;

void serve_shim(NetworkContext& network) {
  int fd = ::dup(network.fd());
  if (fd < 0) return;
  ServiceContext context(network.sim(), network.phone(), shim_name, network.device_id(),
                         std::make_unique<PlainStream>(fd));
  auto checkin = context.read_request();
  if (!checkin || !checkin->is_object()) return;
  Json replies = network.knobs().value("checkin_replies",
                                       Json::array({{{"Request", "RSDCheckin"}}, {{"Request", "StartService"}}}));
  const Fault* fault = context.fault_for(*checkin);
  for (const auto& reply : replies) {
    if (!context.reply(reply, fault)) return;
    fault = nullptr;
  }
  serve_image_mounter(context);
}

const NetworkServiceRegistration shim({.name = shim_name,
                                       .port = shim_port,
                                       .listed = true,
                                       .entitlement = "com.apple.private.mobile_image_mounter.remote",
                                       .properties = {{"UsesRemoteXPC", false}},
                                       .handler = serve_shim});

}  // namespace

}  // namespace phone_sim
