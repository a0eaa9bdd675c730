#include "cli/live.hpp"

#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "cli/keys.hpp"
#include "core/phones.hpp"
#include "cli/status_line.hpp"
#include "core/session.hpp"

namespace trovia::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string duration_text(Clock::duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
  return fmt::format("{} h {:02} min", seconds / 3600, seconds / 60 % 60);
}

std::string position_text(Point p) { return fmt::format("{:.6f}, {:.6f}", p.latitude, p.longitude); }

// The latest report, shared by the session's observer and the loop that redraws the line.
class StatusBoard {
 public:
  explicit StatusBoard(bool enabled) : enabled_(enabled) {}

  void update(const SessionReport& report) {
    std::lock_guard lock(mutex_);
    report_ = report;
  }
  SessionReport latest() {
    std::lock_guard lock(mutex_);
    return report_;
  }
  void draw(std::string_view text) const {
    if (enabled_) draw_status_line(text);
  }

 private:
  bool enabled_;
  std::mutex mutex_;
  SessionReport report_;
};

std::string hold_status(const SessionReport& report, Point target, Clock::time_point now) {
  const std::string where = position_text(report.location.value_or(target));
  const std::string held = report.held_since ? " for " + duration_text(now - *report.held_since) : "";
  switch (report.state) {
    case SessionState::Opening: return "Reaching the iPhone; holding " + where + held;
    case SessionState::Waiting: return "Waiting for the phone; holding " + where + held;
    case SessionState::Failed: return "Failed: " + report.error.value_or("") ;
    default: break;
  }
  std::string text = "Holding " + where + held;
  if (report.confirmed) text += ", last confirmed " + duration_text(now - *report.confirmed) + " ago";
  return text + " (Ctrl-C ends, the location stays)";
}

std::string joystick_status(const SessionReport& report, Point fallback) {
  const std::string where = position_text(report.location.value_or(fallback));
  if (report.state == SessionState::Waiting) return "Waiting for the phone; at " + where;
  if (report.state == SessionState::Opening) return "Reaching the iPhone; at " + where;
  if (report.state == SessionState::Idle) return "Cleared; an arrow key sets " + where + " again, q quits";
  return fmt::format("{}  heading {:.0f}° {}  {:.1f} m/s{}  walked {:.0f} m", where, report.heading,
                     compass(report.heading), report.speed, report.speed > 0 ? "" : " (stopped)", report.walked);
}

// Ends with the first of SIGINT, SIGTERM and SIGHUP.
asio::awaitable<void> until_signalled() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  std::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> redraw_every_second(std::shared_ptr<StatusBoard> board, Point target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    board->draw(hold_status(board->latest(), target, Clock::now()));
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::shared_ptr<LocationSession> open_session(std::string udid, SessionOptions options,
                                              std::shared_ptr<StatusBoard> board, asio::any_io_executor executor,
                                              std::function<void(const SessionReport&)> draw) {
  return LocationSession::create(std::move(executor), std::move(udid), options,
                                 [board, draw = std::move(draw)](const SessionReport& report) {
                                   board->update(report);
                                   draw(report);
                                 });
}

}  // namespace

asio::awaitable<Result<std::string>> run_hold(Hold c, Clock::duration limit, Settings settings) {
  auto board = std::make_shared<StatusBoard>(is_terminal(STDERR_FILENO));
  const Point target = c.position;
  SessionOptions options{
      .hold_every = c.every, .time_limit = limit, .reporter = terminal_reporter(), .settings = std::move(settings)};
  // Apart from the call: GCC 12 destroys temporaries twice in a full expression that also awaits.
  auto executor = co_await asio::this_coro::executor;
  std::function<void(const SessionReport&)> draw = [board, target](const SessionReport& report) {
    board->draw(hold_status(report, target, Clock::now()));
  };
  auto session = open_session(c.udid, options, board, executor, std::move(draw));
  // Signals are watched from the start, so that an interrupt while the phone is reached still
  // ends the command with the location as it stands.
  auto first = co_await (session->hold(target) || until_signalled());
  if (first.index() == 1) {
    (void)co_await session->stop();
    clear_status_line();
    co_return std::string{};
  }
  if (auto& held = std::get<0>(first); !held) {
    (void)co_await session->stop();
    co_return std::unexpected(std::move(held.error()));
  }
  co_await (until_signalled() || redraw_every_second(board, target));
  (void)co_await session->stop();
  clear_status_line();
  co_return std::string{};
}

namespace {

// The terminal in raw mode for as long as the joystick runs, restored on every way out.
class RawTerminal {
 public:
  RawTerminal() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  void restore() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    active_ = false;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

struct Stick {
  std::shared_ptr<LocationSession> session;
  std::shared_ptr<StatusBoard> board;
  Steering steering{};
  double speed = 0;
  double heading = 0;
  Point last{};
  bool cleared = false;
};

void show_failure(const Stick& stick, const Result<void>& done) {
  if (!done) stick.board->draw("Failed: " + done.error().display());
}

// Returns when the user quits.
asio::awaitable<void> steer(std::shared_ptr<Stick> stick) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  KeyDecoder decoder;
  std::array<char, 64> buffer;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await input.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the terminal went away: nothing more can steer
    for (Key key : decoder.feed(std::string_view(buffer.data(), n))) {
      auto& session = *stick->session;
      switch (key) {
        case Key::Quit: co_return;
        case Key::North: case Key::South: case Key::East: case Key::West: {
          stick->heading = stick->steering.press(key, Clock::now());
          if (stick->cleared) {
            auto held = co_await session.hold(stick->last);
            show_failure(*stick, held);
            if (!held) break;
            stick->cleared = false;
          }
          auto steered = co_await session.joystick(stick->heading, stick->speed);
          show_failure(*stick, steered);
          break;
        }
        case Key::Stop: {
          auto stopped = co_await session.joystick(stick->heading, 0);
          show_failure(*stick, stopped);
          break;
        }
        case Key::Faster:
        case Key::Slower: {
          stick->speed = key == Key::Faster ? faster(stick->speed) : slower(stick->speed);
          const auto report = co_await session.report();
          if (report.state == SessionState::Joystick && report.speed > 0) {
            auto sped = co_await session.joystick(stick->heading, stick->speed);
            show_failure(*stick, sped);
          } else {
            stick->board->draw(fmt::format("Speed {:.1f} m/s", stick->speed));
          }
          break;
        }
        case Key::Clear: {
          const auto report = co_await session.report();
          if (report.location) stick->last = *report.location;
          auto cleared = co_await session.clear();
          show_failure(*stick, cleared);
          if (cleared) stick->cleared = true;
          break;
        }
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<std::string>> run_joystick(Joystick c, Clock::duration limit, Settings settings) {
  auto board = std::make_shared<StatusBoard>(true);
  const Point start = c.position;
  SessionOptions options{.time_limit = limit, .reporter = terminal_reporter(), .settings = std::move(settings)};
  auto executor = co_await asio::this_coro::executor;
  std::function<void(const SessionReport&)> draw = [board, start](const SessionReport& report) {
    board->draw(joystick_status(report, start));
  };
  auto session = open_session(c.udid, options, board, executor, std::move(draw));
  RawTerminal terminal;
  auto first = co_await (session->hold(start) || until_signalled());
  if (first.index() == 0 && !std::get<0>(first)) {
    terminal.restore();
    (void)co_await session->stop();
    clear_status_line();
    co_return std::unexpected(std::move(std::get<0>(first).error()));
  }
  if (first.index() == 0) {
    // Member by member: GCC 12 destroys an aggregate temporary twice inside a coroutine.
    auto stick = std::make_shared<Stick>();
    stick->session = session;
    stick->board = board;
    stick->speed = c.speed;
    stick->last = start;
    board->draw(joystick_status(board->latest(), start));
    co_await (steer(stick) || until_signalled());
  }
  terminal.restore();
  (void)co_await session->stop();
  clear_status_line();
  co_return std::string{};
}

asio::awaitable<Result<std::string>> run_list_json(Settings settings) {
  auto list = co_await phones(std::move(settings), terminal_reporter());
  if (!list) co_return std::unexpected(std::move(list.error()));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const Phone& phone : *list) {
    rows.push_back({{"udid", phone.udid},
                    {"name", phone.name},
                    {"connection", connection_word(phone.connection)},
                    {"developer_mode", developer_mode_word(phone.developer_mode)}});
  }
  nlohmann::ordered_json out{{"phones", std::move(rows)}};
  // A name from the phone that is not UTF-8 still gives valid JSON.
  co_return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace trovia::cli
