#pragma once
// The command task of trovia-cli: everything between a running runtime and the exit status.
#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/timeout.hpp"

namespace trovia::cli {

// Installs logging, parses the arguments (without the program name), runs one command, writes
// its output or its failure, and yields the exit status. `time_limit` bounds every command that
// talks to one phone.
asio::awaitable<int> run_command(std::vector<std::string> args,
                                 std::chrono::steady_clock::duration time_limit = command_time_limit);

}  // namespace trovia::cli
