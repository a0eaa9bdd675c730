#pragma once
// The commands that keep a session open until the user ends them ("hold", "joystick"), and the
// list for programs ("list --json").
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "cli/command.hpp"
#include "core/route.hpp"
#include "core/settings.hpp"

namespace trovia::cli {

// The joystick reads keys and draws its line: without a terminal it cannot run at all.
inline constexpr std::string_view needs_terminal_text =
    "The joystick needs a terminal to read its keys; a program can hold a position with hold or serve.";

// Each runs until it is done or the user ends it, and yields what goes to standard output.
// `time_limit` bounds reaching the phone and its first answer.
asio::awaitable<Result<std::string>> run_hold(Hold command, std::chrono::steady_clock::duration time_limit,
                                              Settings settings);
asio::awaitable<Result<std::string>> run_joystick(Joystick command, std::chrono::steady_clock::duration time_limit,
                                                  Settings settings);
asio::awaitable<Result<std::string>> run_list_json(Settings settings);

}  // namespace trovia::cli
