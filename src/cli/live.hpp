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
#include "core/route.hpp"

namespace trovia::cli {

struct Hold {
  std::string udid;
  Point position;
  std::chrono::seconds every{10};
};
struct Joystick {
  std::string udid;
  Point position;
  double speed = 1.4;
};
struct ListJson {};

using LiveCommand = std::variant<Hold, Joystick, ListJson>;

inline constexpr std::chrono::seconds shortest_hold_interval{1};
inline constexpr std::chrono::seconds longest_hold_interval{3600};

// "hold <udid> <lat> <lon> [--every <seconds>]", "joystick <udid> <lat> <lon> [<speed>]",
// "list --json"; nothing for any other arguments.
std::optional<LiveCommand> parse_live(std::span<const std::string> args);

// The joystick reads keys and draws its line: without a terminal it cannot run at all.
bool needs_terminal(const LiveCommand& command);
inline constexpr std::string_view needs_terminal_text =
    "The joystick needs a terminal to read its keys; a program can hold a position with hold or serve.";

// Runs the command until it is done or the user ends it, and yields what goes to standard
// output. `time_limit` bounds reaching the phone and its first answer.
asio::awaitable<Result<std::string>> run_live(LiveCommand command, std::chrono::steady_clock::duration time_limit);

}  // namespace trovia::cli
