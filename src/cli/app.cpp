#include "cli/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "cli/command.hpp"
#include "cli/doctor.hpp"
#include "cli/hint.hpp"
#include "cli/log_filter.hpp"
#include "core/developer_mode.hpp"
#include "core/location.hpp"
#include "core/phones.hpp"
#include "core/route.hpp"
#include "core/wander.hpp"
#include "tethra/base/log.hpp"

namespace trovia::cli {
namespace {

using Duration = std::chrono::steady_clock::duration;

// What a successful command prints on standard output.
using Output = Result<std::string>;

Output nothing_or(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string{};
}

asio::awaitable<Output> execute(List, Duration) {
  auto list = co_await phones();
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::string out;
  for (const Phone& phone : *list) out += format_phone(phone);
  co_return out;
}

asio::awaitable<Output> execute(Version, Duration) { co_return std::string("trovia-cli " TROVIA_VERSION "\n"); }

asio::awaitable<Output> execute(Set c, Duration limit) {
  co_return nothing_or(co_await with_timeout(set_location(std::move(c.udid), c.latitude, c.longitude), limit));
}

asio::awaitable<Output> execute(Clear c, Duration limit) {
  co_return nothing_or(co_await with_timeout(clear_location(std::move(c.udid)), limit));
}

asio::awaitable<Output> execute(RevealDeveloperMode c, Duration limit) {
  co_return nothing_or(co_await with_timeout(reveal_developer_mode(std::move(c.udid)), limit));
}

asio::awaitable<Output> execute(Route c, Duration limit) {
  co_return nothing_or(co_await with_timeout(follow_route(std::move(c.udid), std::move(c.points), c.speed), limit));
}

asio::awaitable<Output> execute(Wander c, Duration limit) {
  std::vector<Point> route = wander_route(c.latitude, c.longitude);
  auto done = co_await with_timeout(follow_route(std::move(c.udid), route, wander_speed), limit);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return format_wander(wander_speed, route);
}

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The phone a command names; "list" names none.
std::optional<std::string> named_phone(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        if constexpr (requires { c.udid; }) {
          return c.udid;
        } else {
          return std::nullopt;
        }
      },
      command);
}

}  // namespace

asio::awaitable<int> run_command(std::vector<std::string> args, Duration time_limit) {
  install_logging(environment("SPDLOG_LEVEL"), !environment("NO_COLOR").empty());

  if (auto doctor = parse_doctor(args)) {
    install_logging_on_stderr(environment("SPDLOG_LEVEL"), !environment("NO_COLOR").empty());
    co_return co_await run_doctor(std::move(*doctor), time_limit);
  }
  auto command = parse_command(args);
  if (!command) {
    write_all(stderr, std::string(usage_text) + "\n");
    if (::isatty(STDERR_FILENO)) write_all(stderr, std::string(usage_more_text) + "\n");
    co_return exit_usage;
  }
  const auto phone = named_phone(*command);
  Output output = co_await std::visit([&](auto& c) { return execute(std::move(c), time_limit); }, *command);
  if (!output) {
    write_all(stderr, output.error().display() + "\n");
    // Scripts read standard error too: the hint is for a person, at a terminal only.
    if (::isatty(STDERR_FILENO) == 1) {
      if (auto hint = failure_hint(output.error(), phone, tethra::log::kept_cause())) write_all(stderr, *hint + "\n");
    }
    co_return exit_failure;
  }
  write_all(stdout, *output);
  co_return exit_success;
}

}  // namespace trovia::cli
