#pragma once
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace trovia {

// Makes the Developer Mode switch appear in the phone's Settings.
asio::awaitable<Result<void>> reveal_developer_mode(const std::string& udid);

}  // namespace trovia
