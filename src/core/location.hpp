#pragma once
// The one-shot location commands: open the link to the phone's location service, one action,
// close it.
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/location_link.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/plist/value.hpp"

namespace trovia {

// Runs one location action (one of tethra::core_device's) on the phone behind `provider` and
// returns once the phone answered; on a phone before iOS 17 runs `classic` instead, and closes
// that connection cleanly after it succeeds.
asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, std::string action,
                                                  tethra::plist::Dictionary input, ClassicStep classic,
                                                  Settings settings, Reporter reporter = {});
asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, LocationAction action,
                                                  Settings settings, Reporter reporter = {});

// The values go to the phone as given: whatever the caller parsed, unchecked. The arguments are
// owned, since the command's time limit may abandon the operation while it runs.
asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude, Settings settings,
                                           Reporter reporter = {});
asio::awaitable<Result<void>> clear_location(std::string udid, Settings settings, Reporter reporter = {});

}  // namespace trovia
