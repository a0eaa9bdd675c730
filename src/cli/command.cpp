/*
 * Turns the words of a command line into one typed Command, and builds the lines that describe the
 * grammar. parse_command walks the forms table in order and calls the parser of each entry whose
 * word matches the first argument, until one yields a command. Parsers receive the whole line,
 * word included, and check the argument count before they index into it; a line that does not fit
 * gives an empty result with no reason attached. The terminal's extra usage line is the table
 * minus the forms that usage_text already spells out.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "cli/numbers.hpp"

namespace trovia::cli {
namespace {

// The word, the phone and the speed take the first three places, so the minimum of five arguments
// means at least two points. One point that fails to parse rejects the whole command instead of
// being left out of the route.
std::optional<Command> parse_route(std::span<const std::string> args) {
  if (args.size() < 5) return std::nullopt;
  std::vector<Point> points;
  points.reserve(args.size() - 3);
  for (const std::string& arg : args.subspan(3)) {
    auto point = parse_point(arg);
    if (!point) return std::nullopt;
    points.push_back(*point);
  }
  auto speed = parse_number(args[2]);
  if (!speed) return std::nullopt;
  return Route{args[1], *speed, std::move(points)};
}

// The file is kept as a name and not opened here, so a successful parse says nothing about whether
// it can be read. The name "-" passes through unchanged.
std::optional<Command> parse_play(std::span<const std::string> args) {
  if (args.size() != 4) return std::nullopt;
  auto speed = parse_speed(args[2]);
  if (!speed) return std::nullopt;
  return Play{args[1], *speed, args[3]};
}

std::optional<Command> parse_preview(std::span<const std::string> args) {
  if (args.size() != 3) return std::nullopt;
  auto speed = parse_speed(args[1]);
  if (!speed) return std::nullopt;
  return Preview{*speed, args[2]};
}

std::optional<Command> parse_preview_wander(std::span<const std::string> args) {
  if (args.size() != 3) return std::nullopt;
  auto latitude = parse_number(args[1]);
  auto longitude = parse_number(args[2]);
  if (!latitude || !longitude) return std::nullopt;
  return PreviewWander{*latitude, *longitude};
}

// Serves both Set and Wander. The braces fill the fields by position, so any T used here must
// declare the phone, the latitude and the longitude in that order.
template <typename T>
std::optional<Command> parse_place(std::span<const std::string> args) {
  if (args.size() != 4) return std::nullopt;
  auto latitude = parse_number(args[2]);
  auto longitude = parse_number(args[3]);
  if (!latitude || !longitude) return std::nullopt;
  return T{args[1], *latitude, *longitude};
}

// A word that takes only a phone.
template <typename T>
std::optional<Command> parse_phone(std::span<const std::string> args) {
  if (args.size() != 2) return std::nullopt;
  return T{args[1]};
}

// A word alone.
template <typename T>
std::optional<Command> parse_word(std::span<const std::string> args) {
  if (args.size() != 1) return std::nullopt;
  return T{};
}

// Adapts parse_doctor, which is public and returns a Doctor, to the signature that the table
// needs.
std::optional<Command> parse_doctor_form(std::span<const std::string> args) {
  auto doctor = parse_doctor(args);
  if (!doctor) return std::nullopt;
  return std::move(*doctor);
}

std::optional<Command> parse_list_json(std::span<const std::string> args) {
  if (args.size() != 2 || args[1] != "--json") return std::nullopt;
  return ListJson{};
}

// Takes the latitude and longitude as two separate words, latitude first, whereas route packs each
// point into one word.
std::optional<Point> parse_position(const std::string& latitude, const std::string& longitude) {
  auto lat = parse_number(latitude);
  auto lon = parse_number(longitude);
  if (!lat || !lon) return std::nullopt;
  return Point{*lat, *lon};
}

// Whole seconds within the hold's range.
std::optional<std::chrono::seconds> parse_interval(const std::string& text) {
  auto value = parse_number(text);
  // The range test is written as a negated "inside" so that NaN, which fails every comparison, is
  // rejected too. The floor test then refuses fractions: 2.5 is in range, but its floor is 2.
  if (!value || !(*value >= static_cast<double>(shortest_hold_interval.count()) &&
                  *value <= static_cast<double>(longest_hold_interval.count())) ||
      *value != std::floor(*value)) {
    return std::nullopt;
  }
  // The cast comes after the range check because converting a double that does not fit in a long
  // is undefined.
  return std::chrono::seconds(static_cast<long>(*value));
}

// Accepts four arguments, or six with "--every" in the fifth place; a trailing "--every" without
// its value makes five and is refused. Without the option, the interval keeps the default set in
// Hold.
std::optional<Command> parse_hold(std::span<const std::string> args) {
  if (args.size() != 4 && !(args.size() == 6 && args[4] == "--every")) return std::nullopt;
  auto position = parse_position(args[2], args[3]);
  if (!position) return std::nullopt;
  Hold hold{args[1], *position};
  if (args.size() == 6) {
    auto every = parse_interval(args[5]);
    if (!every) return std::nullopt;
    hold.every = *every;
  }
  return hold;
}

std::optional<Command> parse_joystick(std::span<const std::string> args) {
  if (args.size() != 4 && args.size() != 5) return std::nullopt;
  auto position = parse_position(args[2], args[3]);
  if (!position) return std::nullopt;
  Joystick joystick{args[1], *position};
  if (args.size() == 5) {
    auto speed = parse_speed(args[4]);
    // A joystick speed must be finite and above zero; the form !(x > 0) catches NaN as well. When
    // the argument is absent, the default in Joystick stands.
    if (!speed || !(*speed > 0) || !std::isfinite(*speed)) return std::nullopt;
    joystick.speed = *speed;
  }
  return joystick;
}

std::optional<Command> parse_serve_form(std::span<const std::string> args) {
  auto serve = parse_serve(args);
  if (!serve) return std::nullopt;
  return std::move(*serve);
}

// Adding a command is one entry here: its word, its arguments as a usage line shows them, its line
// in `help` and its parser; the parser's type joins Command, and app.cpp runs it. A summary fits
// beside the longest form on a line of 80 columns: at most 43 characters.
constexpr CommandForm forms[] = {
    {"list", "", "the attached phones, one line each", parse_word<List>},
    {"set", "<udid> <lat> <lon>", "set the phone's simulated location", parse_place<Set>},
    {"clear", "<udid>", "end the simulated location, a route too", parse_phone<Clear>},
    {"reveal-developer-mode", "<udid>", "show the Developer Mode switch in Settings",
     parse_phone<RevealDeveloperMode>},
    {"route", "<udid> <speed> <lat,lon>...", "walk these points at <speed>", parse_route},
    {"wander", "<udid> <lat> <lon>", "wander at random within 40 m of the point", parse_place<Wander>},
    {"play", "<udid> <speed> <file>", "walk a route file: GPX, GeoJSON, KML, text", parse_play},
    {"preview", "<speed> <file>", "print as GeoJSON the route play would send", parse_preview},
    {"preview-wander", "<lat> <lon>", "print a wander route as GeoJSON", parse_preview_wander},
    {"list", "--json", "the same list as one JSON object", parse_list_json},
    {"hold", "<udid> <lat> <lon> [--every <seconds>]", "set it and keep asserting it until Ctrl-C", parse_hold},
    {"joystick", "<udid> <lat> <lon> [<speed>]", "steer the location from the keyboard", parse_joystick},
    {"serve", "[--listen <host>:<port>]", "every phone behind a local HTTP API", parse_serve_form},
    {"doctor", "[--json] <udid>", "check every step a location command needs", parse_doctor_form},
    {"help", "", "print this help", parse_word<Help>},
    {"--version", "", "print the version", parse_word<Version>},
};

}  // namespace

std::span<const CommandForm> command_forms() { return forms; }

// Adds the space only when there are arguments: usage_more_line compares this text exactly with
// the pieces of usage_text, and "list " would not match "list".
std::string form_text(const CommandForm& form) {
  std::string text(form.word);
  if (!form.arguments.empty()) {
    text += ' ';
    text += form.arguments;
  }
  return text;
}

// A word may have several forms ("list" and "list --json", say): the first that parses wins.
std::optional<Command> parse_command(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  for (const CommandForm& form : forms) {
    if (args[0] != form.word) continue;
    // A failed parse moves on to the next entry instead of ending the search. For "list --json",
    // the plain list form refuses two arguments, and the later list entry accepts them.
    if (auto command = form.parse(args)) return command;
  }
  return std::nullopt;
}

std::vector<std::string> usage_forms() {
  std::vector<std::string> texts;
  // The 11 is the length of "trovia-cli " with its space, so the rest starts at "list | set
  // <udid>". Both must change together.
  std::string_view rest = usage_text.substr(usage_text.find("trovia-cli ") + 11);
  while (!rest.empty()) {
    const std::size_t bar = rest.find(" | ");
    texts.emplace_back(rest.substr(0, bar));
    // The separator is three characters long. After the last form no bar is found: substr has then
    // taken everything left, and the empty rest ends the loop.
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 3);
  }
  return texts;
}

std::string usage_more_line() {
  const std::vector<std::string> shown = usage_forms();
  std::string line = "also: ";
  bool first = true;
  for (const CommandForm& form : forms) {
    const std::string text = form_text(form);
    // A form is left out only if its text equals a usage_text piece character for character, so a
    // change to the arguments of one of those forms must be made in both places, or it is listed
    // here again.
    if (std::find(shown.begin(), shown.end(), text) != shown.end()) continue;
    if (!first) line += " | ";
    first = false;
    line += text;
  }
  line += "; see man trovia-cli";
  return line;
}

std::optional<Doctor> parse_doctor(std::span<const std::string> args) {
  constexpr std::string_view json_flag = "--json";
  if (args.empty() || args[0] != "doctor") return std::nullopt;
  // A lone "--json" is not taken for a phone, so "doctor --json" fails to parse. The flag is
  // recognised only before the phone.
  if (args.size() == 2 && args[1] != json_flag) return Doctor{args[1], false};
  if (args.size() == 3 && args[1] == json_flag) return Doctor{args[2], true};
  return std::nullopt;
}

}  // namespace trovia::cli
