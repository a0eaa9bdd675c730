#pragma once
// The Developer Mode reveal through any provider, for tests that stand in for the daemon.
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tethra/device/provider.hpp"

namespace trovia {

asio::awaitable<Result<void>> reveal_developer_mode_through(tethra::TethraProvider& provider);

}  // namespace trovia
