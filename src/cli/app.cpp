#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "cli/doctor.hpp"
#include "cli/escape.hpp"
#include "cli/help.hpp"
#include "cli/hint.hpp"
#include "cli/live.hpp"
#include "cli/log_filter.hpp"
#include "cli/output.hpp"
#include "cli/serve.hpp"
#include "core/developer_mode.hpp"
#include "core/location.hpp"
#include "core/phones.hpp"
#include "cli/status_line.hpp"
#include "core/route.hpp"
#include "core/route_file/route_file.hpp"
#include "core/route_preview.hpp"
#include "core/settings.hpp"
#include "core/wander.hpp"

namespace trovia::cli {
namespace {

using Duration = std::chrono::steady_clock::duration;

// What a successful command prints: its standard output, then a line for standard error.
struct Printed {
  std::string out;
  std::string note;
};
using Output = Result<Printed>;

Output nothing_or(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Printed{};
}

// Scripts read standard error for the one failure line; what the phone will do is said only to a
// person at a terminal.
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// What the phone will walk, measured before the route is handed over (the route moves into the
// operation), said only once it has been accepted.
std::optional<RouteSummary> summary_for_terminal(std::span<const Point> route, double speed) {
  if (!stderr_is_terminal() || !check_route(route, speed)) return std::nullopt;
  const std::vector<Point> thinned = thin(route);
  return summarize(thinned, route.size(), speed);
}

Output walked(Result<void> done, std::string out, const std::optional<RouteSummary>& summary) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Printed{std::move(out), summary ? summary_line(*summary, false) : std::string{}};
}

// The file's name in a sentence: typed by the user, but it may hold anything.
std::string file_name(const std::string& path) { return path == "-" ? "standard input" : escape_controls(path); }

Result<std::vector<Point>> read_points(const std::string& path) {
  auto file = route_file::read_route_file(path);
  if (!file) return std::unexpected(Error::message(route_file::describe(file.error(), file_name(path))));
  return std::move(file->points);
}

Output preview(std::span<const Point> route, double speed) {
  if (auto checked = check_route(route, speed); !checked) return std::unexpected(std::move(checked.error()));
  const std::vector<Point> thinned = thin(route);
  const RouteSummary summary = summarize(thinned, route.size(), speed);
  return Printed{preview_geojson(thinned, summary), summary_line(summary, true)};
}

asio::awaitable<Output> execute(List, Duration, Settings settings) {
  auto list = co_await phones(std::move(settings), terminal_reporter());
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::string out;
  for (const Phone& phone : *list) out += format_phone(phone);
  co_return Printed{std::move(out), {}};
}

asio::awaitable<Output> execute(Version, Duration, Settings) {
  co_return Printed{"trovia-cli " TROVIA_VERSION "\n", {}};
}

asio::awaitable<Output> execute(Help, Duration, Settings) { co_return Printed{help_text(), {}}; }

asio::awaitable<Output> execute(Set c, Duration limit, Settings settings) {
  co_return nothing_or(
      co_await with_timeout(
          set_location(std::move(c.udid), c.latitude, c.longitude, std::move(settings), terminal_reporter()), limit));
}

asio::awaitable<Output> execute(Clear c, Duration limit, Settings settings) {
  co_return nothing_or(
      co_await with_timeout(clear_location(std::move(c.udid), std::move(settings), terminal_reporter()), limit));
}

asio::awaitable<Output> execute(RevealDeveloperMode c, Duration limit, Settings settings) {
  co_return nothing_or(co_await with_timeout(reveal_developer_mode(std::move(c.udid), std::move(settings)), limit));
}

// The limit covers reaching the phone: a route that the tool walks itself lasts as long as it is.
asio::awaitable<Result<void>> timed_route(std::string udid, std::vector<Point> route, double speed, Duration limit,
                                          Settings settings) {
  co_return co_await with_timeout_until_stopped<void>(
      [&](std::function<void()> walk_started) {
        return follow_route(std::move(udid), std::move(route), speed, std::move(settings), std::move(walk_started),
                            terminal_reporter());
      },
      limit);
}

asio::awaitable<Output> execute(Route c, Duration limit, Settings settings) {
  const auto summary = summary_for_terminal(c.points, c.speed);
  auto done = co_await timed_route(std::move(c.udid), std::move(c.points), c.speed, limit, std::move(settings));
  co_return walked(std::move(done), {}, summary);
}

asio::awaitable<Output> execute(Wander c, Duration limit, Settings settings) {
  std::vector<Point> route = wander_route(c.latitude, c.longitude);
  const auto summary = summary_for_terminal(route, wander_speed);
  auto done = co_await timed_route(std::move(c.udid), route, wander_speed, limit, std::move(settings));
  std::string out = done ? format_wander(wander_speed, route) : std::string{};
  co_return walked(std::move(done), std::move(out), summary);
}

// The file is read whole before the phone is contacted, so a broken file costs no connection; the
// time limit covers the phone alone, since standard input may come from a slow producer.
asio::awaitable<Output> execute(Play c, Duration limit, Settings settings) {
  auto route = read_points(c.file);
  if (!route) co_return std::unexpected(std::move(route.error()));
  const auto summary = summary_for_terminal(*route, c.speed);
  auto done = co_await timed_route(std::move(c.udid), std::move(*route), c.speed, limit, std::move(settings));
  co_return walked(std::move(done), {}, summary);
}

asio::awaitable<Output> execute(Preview c, Duration, Settings) {
  auto route = read_points(c.file);
  if (!route) co_return std::unexpected(std::move(route.error()));
  co_return preview(*route, c.speed);
}

asio::awaitable<Output> execute(PreviewWander c, Duration, Settings) {
  co_return preview(wander_route(c.latitude, c.longitude), wander_speed);
}

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Output printed_or(Result<std::string> out) {
  if (!out) return std::unexpected(std::move(out.error()));
  return Printed{std::move(*out), {}};
}

asio::awaitable<Output> execute(ListJson, Duration, Settings settings) {
  co_return printed_or(co_await run_list_json(std::move(settings)));
}

asio::awaitable<Output> execute(Hold c, Duration limit, Settings settings) {
  co_return printed_or(co_await run_hold(std::move(c), limit, std::move(settings)));
}

asio::awaitable<Output> execute(Joystick c, Duration limit, Settings settings) {
  co_return printed_or(co_await run_joystick(std::move(c), limit, std::move(settings)));
}

// The phone a command names; "list" names none.
template <typename C>
std::optional<std::string> named_phone(const C& command) {
  if constexpr (requires { command.udid; }) {
    return command.udid;
  } else {
    return std::nullopt;
  }
}

// A command's output or its failure, written; its exit status.
template <typename C>
asio::awaitable<int> run(C command, Duration time_limit, Settings settings) {
  const auto phone = named_phone(command);
  Output output = co_await execute(std::move(command), time_limit, std::move(settings));
  close_status_line();
  if (!output) {
    write_all(stderr, output.error().display() + "\n");
    // Scripts read standard error too: the hint is for a person, at a terminal only.
    if (stderr_is_terminal()) {
      const auto* cause = output.error().cause();
      if (auto hint = failure_hint(output.error(), phone, cause ? std::optional(*cause) : std::nullopt)) {
        write_all(stderr, *hint + "\n");
      }
    }
    co_return exit_failure;
  }
  write_all(stdout, output->out);
  if (!output->note.empty()) write_all(stderr, output->note + "\n");
  co_return exit_success;
}

// The doctor prints its own report, whatever it finds, and logs to standard error.
asio::awaitable<int> run(Doctor doctor, Duration time_limit, Settings settings) {
  install_logging_on_stderr(environment("SPDLOG_LEVEL"), !environment("NO_COLOR").empty());
  co_return co_await run_doctor(std::move(doctor), time_limit, std::move(settings));
}

// The joystick reads its keys from the terminal and draws its line on it: without one, it says
// so and is a usage failure.
asio::awaitable<int> run(Joystick joystick, Duration time_limit, Settings settings) {
  if (::isatty(STDIN_FILENO) != 1 || !stderr_is_terminal()) {
    write_all(stderr, std::string(needs_terminal_text) + "\n");
    co_return exit_usage;
  }
  co_return co_await run<Joystick>(std::move(joystick), time_limit, std::move(settings));
}

// serve prints its own address and runs until it is told to end.
asio::awaitable<int> run(Serve serve, Duration time_limit, Settings settings) {
  co_return co_await run_serve(std::move(serve), time_limit, std::move(settings));
}

// "--help" is no command: scripts keep the usage failure they always had, and a person at a
// terminal gets the help.
bool asks_for_help(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "--help" && stderr_is_terminal();
}

}  // namespace

asio::awaitable<int> run_command(std::vector<std::string> args, Duration time_limit) {
  install_logging(environment("SPDLOG_LEVEL"), !environment("NO_COLOR").empty());

  auto command = parse_command(args);
  if (!command && asks_for_help(args)) command = Help{};
  if (!command) {
    write_all(stderr, std::string(usage_text) + "\n");
    if (stderr_is_terminal()) write_all(stderr, usage_more_line() + "\n");
    co_return exit_usage;
  }
  // Read once, before any phone is looked for: every step of the command, or every phone that
  // serve holds, works with the same settings.
  Settings settings = read_settings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  co_return co_await std::visit([&](auto& c) { return run(std::move(c), time_limit, std::move(settings)); }, *command);
}

}  // namespace trovia::cli
