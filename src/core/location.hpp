#pragma once
// The location session: one CoreDevice action on the phone's location service, and the two
// commands that are nothing more than one such action.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/lockdown/provider.hpp"

namespace tethra {
class SimulateLocation;
}

namespace trovia {

// What a command does on the location service of a phone before iOS 17, which takes plain
// messages instead of CoreDevice actions. The connection is closed cleanly after it succeeds.
using ClassicStep = std::function<asio::awaitable<Result<void>>(tethra::SimulateLocation&)>;

// Runs one location action (one of tethra::core_device's) on the phone behind `provider` and
// returns once the phone answered; on a phone before iOS 17 runs `classic` instead.
asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, std::string action,
                                                  tethra::plist::Dictionary input, ClassicStep classic);

// The values go to the phone as given: whatever the caller parsed, unchecked. The arguments are
// owned, since the command's time limit may abandon the operation while it runs.
asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude);
asio::awaitable<Result<void>> clear_location(std::string udid);

}  // namespace trovia
