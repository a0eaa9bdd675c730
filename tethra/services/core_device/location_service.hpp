#pragma once
// CoreDevice actions: named requests to a CoreDevice service over RemoteXPC, and the location
// service's feature and actions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/base/uuid.hpp"
#include "tethra/xpc/format.hpp"
#include "tethra/xpc/remote_xpc.hpp"

namespace tethra::core_device {

inline constexpr std::string_view location_service = "com.apple.coredevice.locationservice";
inline constexpr std::string_view simulate_location_feature = "com.apple.coredevice.feature.simulatelocation";
inline constexpr std::string_view set_simulated_location_action = "com.apple.coredevice.action.setsimulatedlocation";
inline constexpr std::string_view clear_simulated_location_action = "com.apple.coredevice.action.clearsimulatedlocation";
inline constexpr std::string_view start_location_simulation_action = "com.apple.coredevice.action.startlocationsimulation";

// One point of a route handed to the phone, in decimal degrees.
struct Waypoint {
  double latitude = 0;
  double longitude = 0;
};

// The input of the start-simulation action: the waypoints in route order, the speed as given,
// and the phone's distance pacing.
plist::Dictionary route_scenario(std::span<const Waypoint> route, double speed);

// The CoreDevice version we announce in every request.
inline constexpr std::string_view core_device_version = "629.3";

// The numeric pieces of a dotted version text, in order; pieces that are not unsigned decimal
// numbers (empty ones included) are left out: "1..x.7" gives 1 and 7.
std::vector<std::uint64_t> version_components(std::string_view version);

// The identifiers that make each invocation distinct, as lower-case hyphenated UUIDs.
struct InvocationIds {
  std::string device_identifier;
  std::string invocation_identifier;
};

// The request of one invocation; fails only when the input has no XPC form.
Result<xpc::XPCObject> invocation_request(std::string_view feature, std::string_view action,
                                          const plist::Dictionary& input, const InvocationIds& ids);

// The phone's reply: its "CoreDevice.output", or the error the reply reports.
Result<plist::Value> interpret_reply(const plist::Value& reply);

class CoreDeviceServiceClient {
 public:
  // Over a client whose opening sequence has run.
  explicit CoreDeviceServiceClient(xpc::RemoteXpcClient client) : client_(std::move(client)) {}

  // One request on the root channel and its reply from the reply channel.
  asio::awaitable<Result<plist::Value>> invoke_inner(std::string feature, std::string action, plist::Dictionary input);

 private:
  xpc::RemoteXpcClient client_;
  // Seeded at the first invocation; every invocation draws its two identifiers from it.
  std::optional<UuidGenerator> ids_;
};

}  // namespace tethra::core_device
