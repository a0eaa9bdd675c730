#pragma once
// "serve": every phone behind one local HTTP API, until SIGINT or SIGTERM.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/settings.hpp"

namespace trovia::cli {

struct Serve {
  std::string host = "127.0.0.1";  // an IPv6 address without its brackets
  std::uint16_t port = 7175;       // 0: any free port
};

// "serve" and "serve --listen <host>:<port>"; nothing for any other arguments.
std::optional<Serve> parse_serve(std::span<const std::string> args);

// "<host>:<port>", "[<IPv6>]:<port>".
std::optional<Serve> parse_listen(std::string_view text);

// Serves until the process is told to end, and yields the exit status. `time_limit` bounds
// reaching a phone and its first answer, for every action.
// Every phone's session works with `settings`.
asio::awaitable<int> run_serve(Serve serve, std::chrono::steady_clock::duration time_limit, Settings settings);

}  // namespace trovia::cli
