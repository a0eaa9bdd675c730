#pragma once
// The location session: one CoreDevice action on the phone's location service, and the two
// commands that are nothing more than one such action.
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/provider.hpp"

namespace trovia {

inline constexpr const char* set_location_action = "com.apple.coredevice.action.setsimulatedlocation";
inline constexpr const char* clear_location_action = "com.apple.coredevice.action.clearsimulatedlocation";
inline constexpr const char* start_simulation_action = "com.apple.coredevice.action.startlocationsimulation";

// Runs one location action on the phone behind `provider` and returns once the phone answered.
asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, std::string action,
                                                  tethra::plist::Dictionary input);

// The values go to the phone as given: whatever the caller parsed, unchecked. The arguments are
// owned, since the command's time limit may abandon the operation while it runs.
asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude);
asio::awaitable<Result<void>> clear_location(std::string udid);

}  // namespace trovia
