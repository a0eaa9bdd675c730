#pragma once
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/settings.hpp"

namespace trovia {

// Makes the Developer Mode switch appear in the phone's Settings. Owns its argument: the
// command's time limit may abandon it while it runs.
asio::awaitable<Result<void>> reveal_developer_mode(std::string udid, Settings settings);

}  // namespace trovia
