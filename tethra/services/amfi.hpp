#pragma once
// AMFI's lockdown service: asks the phone to show the Developer Mode switch in Settings.
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/base/result.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/plist/value.hpp"

namespace tethra::amfi {

inline constexpr std::string_view service_name = "com.apple.amfi.lockdown";

// The request to reveal the switch, and what the phone's reply to it means.
plist::Dictionary reveal_request();
Result<void> reveal_reply_result(const plist::Dictionary& reply);

// Opens the service through the provider, sends the request and reads the reply.
asio::awaitable<Result<void>> reveal_developer_mode(TethraProvider& provider);

}  // namespace tethra::amfi
