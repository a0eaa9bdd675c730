#pragma once
// The command grammar of trovia-cli: its commands, the table of their forms, and the usage text.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/serve.hpp"
#include "core/route.hpp"

namespace trovia::cli {

inline constexpr std::string_view usage_text =
    "usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | "
    "route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>";

// The speed at which the phone plays a wander route.
inline constexpr double wander_speed = 0.7;

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

struct List {};
struct Set {
  std::string udid;
  double latitude;
  double longitude;
};
struct Clear {
  std::string udid;
};
struct RevealDeveloperMode {
  std::string udid;
};
struct Route {
  std::string udid;
  double speed;
  std::vector<Point> points;
};
struct Wander {
  std::string udid;
  double latitude;
  double longitude;
};

// A route read from a file ("-": standard input), then handled as Route.
struct Play {
  std::string udid;
  double speed;
  std::string file;
};
// What Play would hand to the phone, without any phone.
struct Preview {
  double speed;
  std::string file;
};
// What Wander would hand to the phone, without any phone.
struct PreviewWander {
  double latitude;
  double longitude;
};

// "--version": every packaged tool answers it.
struct Version {};

// "doctor <udid>" and "doctor --json <udid>": a report rather than a command, printed whether or
// not the phone is ready.
struct Doctor {
  std::string udid;
  bool json = false;
};
std::optional<Doctor> parse_doctor(std::span<const std::string> args);

// "help": every command, the settings and the manual page, on standard output.
struct Help {};

// "list --json": the list for programs.
struct ListJson {};
// Set, then keep the session and send the same position again every `every` until interrupted.
struct Hold {
  std::string udid;
  Point position;
  std::chrono::seconds every{10};
};
// Steer the position from the keyboard, at a terminal.
struct Joystick {
  std::string udid;
  Point position;
  double speed = 1.4;
};

inline constexpr std::chrono::seconds shortest_hold_interval{1};
inline constexpr std::chrono::seconds longest_hold_interval{3600};

using Command = std::variant<List, Set, Clear, RevealDeveloperMode, Route, Wander, Version, Play, Preview,
                             PreviewWander, Doctor, Help, ListJson, Hold, Joystick, Serve>;

// One form of the grammar. The parser finds a command line's form by its first word, and `help`,
// the terminal's line after the usage text and the tests read the same table, so a command is
// added by adding its form there.
struct CommandForm {
  std::string_view word;
  // As a usage line shows them: "<udid> <lat> <lon>"; empty for none.
  std::string_view arguments;
  // The line that `help` gives it.
  std::string_view summary;
  // The whole command line, its word included; empty when the rest does not fit the form.
  std::optional<Command> (*parse)(std::span<const std::string> args);
};

// Every form, the six of the usage text first, in its order.
std::span<const CommandForm> command_forms();

// A form as a usage line writes it: "set <udid> <lat> <lon>".
std::string form_text(const CommandForm& form);

// The forms of the usage text, each as form_text writes it.
std::vector<std::string> usage_forms();

// On a terminal, the line after the usage text: the forms that the usage text leaves out, and
// where to read about all of them.
std::string usage_more_line();

// The arguments after the program name; empty when they do not form a command.
std::optional<Command> parse_command(std::span<const std::string> args);

}  // namespace trovia::cli
