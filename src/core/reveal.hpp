#pragma once
// The Developer Mode reveal through any provider, for tests that stand in for the daemon.
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/provider.hpp"

namespace trovia {

asio::awaitable<Result<void>> reveal_developer_mode_through(tethra::TethraProvider& provider);

// The request to AMFI, and what its reply means.
tethra::plist::Dictionary reveal_request();
Result<void> reveal_reply_result(const tethra::plist::Dictionary& reply);

}  // namespace trovia
