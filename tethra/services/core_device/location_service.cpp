#include "tethra/services/core_device/location_service.hpp"

#include <utility>

#include "tethra/base/decimal.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/base/uuid.hpp"
#include "tethra/services/core_device/error.hpp"

namespace tethra::core_device {
namespace {

constexpr auto& logger = log::module<"tethra::services::core_device">;

// The DDI protocol the phone expects with an action; a request without one announces none.
constexpr std::int64_t ddi_protocol_version = 2;

// Built from entries moved in once: a braced list of entries copies every value, the request's
// input included, a second time.
xpc::XPCObject dictionary_of(std::vector<xpc::XPCDictionary::Entry> entries) {
  return xpc::XPCObject(xpc::XPCDictionary::from_unique_entries(std::move(entries)));
}

xpc::XPCObject version_dictionary(std::string_view version) {
  xpc::XPCArray components;
  for (std::uint64_t component : version_components(version)) components.push_back(xpc::XPCObject::uint64(component));
  const auto count = static_cast<std::int64_t>(components.size());
  std::vector<xpc::XPCDictionary::Entry> entries;
  entries.reserve(3);
  entries.emplace_back("originalComponentsCount", xpc::XPCObject::int64(count));
  entries.emplace_back("components", xpc::XPCObject(std::move(components)));
  entries.emplace_back("stringValue", xpc::XPCObject(version));
  return dictionary_of(std::move(entries));
}

TethraError core_device_error(CoreDeviceErrorKind kind, std::string text) {
  return to_error(CoreDeviceError{kind, std::move(text)});
}

}  // namespace

std::vector<std::uint64_t> version_components(std::string_view version) {
  std::vector<std::uint64_t> components;
  for (;;) {
    const auto dot = version.find('.');
    // On the last piece dot is npos and substr(0, npos) yields the whole rest, so "629.3" gives
    // 629 on the first pass and 3 on the second. An empty text takes one pass and gives no
    // components.
    if (auto number = parse_unsigned_decimal<std::uint64_t>(version.substr(0, dot))) components.push_back(*number);
    if (dot == std::string_view::npos) return components;
    version.remove_prefix(dot + 1);
  }
}

Result<xpc::XPCObject> invocation_request(std::string_view feature, std::string_view action,
                                          const plist::Dictionary& input, const InvocationIds& ids) {
  auto xpc_input = xpc::XPCObject::from_plist(input);
  if (!xpc_input) return fail(std::move(xpc_input.error()));
  std::vector<xpc::XPCDictionary::Entry> entries;
  entries.reserve(8);
  entries.emplace_back("CoreDevice.CoreDeviceDDIProtocolVersion",
                       xpc::XPCObject::int64(action.empty() ? 0 : ddi_protocol_version));
  entries.emplace_back("CoreDevice.action", xpc::XPCObject(xpc::XPCDictionary{}));
  entries.emplace_back("CoreDevice.coreDeviceVersion", version_dictionary(core_device_version));
  entries.emplace_back("CoreDevice.deviceIdentifier", xpc::XPCObject(ids.device_identifier));
  entries.emplace_back("CoreDevice.featureIdentifier", xpc::XPCObject(feature));
  entries.emplace_back("CoreDevice.input", std::move(*xpc_input));
  entries.emplace_back("CoreDevice.invocationIdentifier", xpc::XPCObject(ids.invocation_identifier));
  entries.emplace_back("CoreDevice.actionIdentifier", xpc::XPCObject(action));
  return dictionary_of(std::move(entries));
}

Result<plist::Value> interpret_reply(const plist::Value& reply) {
  const auto* dictionary = reply.as<plist::Dictionary>();
  if (!dictionary) {
    logger()->warn("XPC response was not a dictionary");
    return fail(core_device_error(CoreDeviceErrorKind::MalformedField, "(root)"));
  }
  // An output wins even when the reply also carries an error; the error is looked up when there is
  // no output.
  if (const plist::Value* output = dictionary->get("CoreDevice.output")) return *output;

  logger()->warn("XPC response did not have an output: {}", plist::to_debug_line(reply));
  if (const plist::Value* error = dictionary->get("CoreDevice.error")) {
    return fail(core_device_error(CoreDeviceErrorKind::DeviceError, plist::to_debug_line(*error)));
  }
  return fail(core_device_error(CoreDeviceErrorKind::MissingField, "CoreDevice.output"));
}

asio::awaitable<Result<plist::Value>> CoreDeviceServiceClient::invoke_inner(std::string feature, std::string action,
                                                                            plist::Dictionary input) {
  if (!ids_) {
    auto seeded = UuidGenerator::seeded();
    if (!seeded) co_return fail(std::move(seeded.error()));
    ids_.emplace(*seeded);
  }
  InvocationIds ids;
  ids.device_identifier = ids_->next_text();
  ids.invocation_identifier = ids_->next_text();
  auto request = invocation_request(feature, action, input, ids);
  if (!request) co_return fail(std::move(request.error()));

  auto log = logger();
  if (log->should_log(spdlog::level::debug)) log->debug("Invoking {} of {}: {}", action, feature, request->debug());
  if (auto sent = co_await client_.send_message(std::move(*request), true); !sent) co_return fail(std::move(sent.error()));
  auto reply = co_await client_.receive_message(xpc::reply_channel);
  if (!reply) co_return fail(std::move(reply.error()));
  if (log->should_log(spdlog::level::debug)) log->debug("Reply to {}: {}", action, plist::to_debug_string(*reply));
  co_return interpret_reply(*reply);
}

plist::Dictionary route_scenario(std::span<const Waypoint> route, double speed) {
  plist::Array waypoints;
  waypoints.reserve(route.size());
  for (const Waypoint& p : route) {
    waypoints.emplace_back(plist::Dictionary{{"latitude", p.latitude}, {"longitude", p.longitude}});
  }
  plist::Dictionary scenario;
  scenario.set("waypoints", std::move(waypoints));
  scenario.set("speed", speed);
  // Named rather than a temporary: moving a temporary Value into the map made GCC 12 at -O3 report
  // the moved vector alternatives of the variant as read uninitialized.
  plist::Dictionary pacing{{"distance", plist::Dictionary{{"_0", 5.0}}}};
  scenario.set("pacing", std::move(pacing));
  return scenario;
}

}  // namespace tethra::core_device
