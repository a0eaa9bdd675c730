#pragma once
// A location session that stays open: it opens the link to one phone's location service once,
// takes any number of actions, keeps asserting a held position (a phone on iOS 18 drifts back to
// its real position within minutes otherwise), moves it for a joystick, and when the phone goes
// away waits for the daemon to report it back, reopens and asserts the position again.
//
// The session is one actor on its own strand: a single driver task owns the link and does every
// exchange with the phone, strictly one at a time; callers hand it commands, and a new command
// replaces whatever the session was doing. Different sessions run side by side.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/error.hpp"
#include "core/location_link.hpp"
#include "core/route.hpp"
#include "core/settings.hpp"
#include "core/walk.hpp"
#include "tethra/base/waker.hpp"

namespace trovia {

enum class SessionState { Idle, Opening, Holding, Route, Joystick, Waiting, Failed };

// "idle", "opening", "holding", "route", "joystick", "waiting", "failed".
std::string_view state_word(SessionState state);

struct SessionOptions {
  // How often a held position is sent again, and a moving joystick position goes out. Both fall on
  // a grid of their interval that every session of the process shares, so that sessions on one
  // thread send together.
  std::chrono::steady_clock::duration hold_every = std::chrono::seconds(10);
  std::chrono::steady_clock::duration joystick_every = std::chrono::milliseconds(100);
  // Reaching the phone and its first answer, for every command.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(60);
  // Where the opening's progress and announcements go; a session on a terminal draws them there.
  Reporter reporter{};
  // Follow the daemon's attach and detach events, so that a phone that went away is noticed at
  // once and found again when it is back.
  bool watch = true;
  // The daemon, the download locations and the web, as the caller read them.
  Settings settings{};
};

// What a person or a program sees of the session; each change goes to the observer.
struct SessionReport {
  SessionState state = SessionState::Idle;
  // The position last sent, and when the phone last took one.
  std::optional<Point> location;
  std::optional<std::chrono::steady_clock::time_point> confirmed;
  // When the confirmed position went out: how long the phone took to take it, for a caller that
  // watches a moving session's latency.
  std::optional<std::chrono::steady_clock::time_point> sent;
  // Since the position began to be held.
  std::optional<std::chrono::steady_clock::time_point> held_since;
  // The display text of the latest failure, until a command succeeds.
  std::optional<std::string> error;
  // The joystick's heading in degrees clockwise from north, its speed and the metres it moved.
  double heading = 0;
  double speed = 0;
  double walked = 0;
  // A route the phone plays itself: its thinned points, speed and the time the phone took it, from
  // which a caller estimates where the phone is.
  std::vector<Point> route;
  double route_speed = 0;
  std::optional<std::chrono::steady_clock::time_point> route_started;
  // Whether the link is on the classic service (a phone before iOS 17).
  bool classic = false;
};

// Where a joystick moving from `from` at `heading` degrees stands after `metres`: a flat step on
// the 111320-metres-a-degree earth of the wander, which over a joystick's steps differs from the
// great circle by far less than a phone's own accuracy.
Point step_from(Point from, double heading, double metres);

class LocationSession : public std::enable_shared_from_this<LocationSession> {
 public:
  using Observer = std::function<void(const SessionReport&)>;
  using Done = std::function<void(Result<void>)>;

  // The observer is called on the session's strand after every change.
  static std::shared_ptr<LocationSession> create(asio::any_io_executor executor, std::string udid,
                                                 SessionOptions options, Observer observer = {});
  ~LocationSession();

  const std::string& udid() const { return udid_; }
  // A strand of the executor the session was created on.
  const asio::any_io_executor& strand() const { return strand_; }

  // Each command replaces what the session was doing; `done` gets its outcome on the strand, once
  // the phone took the first step (for a route the tool walks itself, once the walk began).
  // Callable from any thread.
  void hold(Point position, Done done);
  void clear(Done done);
  // The route as it goes to the phone: thinned and checked.
  void route(std::vector<Point> thinned, double speed, Done done);
  // Moves the held position; a speed of 0 stops and holds where it stands. Needs a position.
  void joystick(double heading, double speed, Done done);
  // Ends the session: the driver stops, the link closes, the phone keeps its location.
  void stop(Done done);

  // The same as awaitables, for a coroutine on any executor; it resumes there.
  asio::awaitable<Result<void>> hold(Point position);
  asio::awaitable<Result<void>> clear();
  asio::awaitable<Result<void>> route(std::vector<Point> thinned, double speed);
  asio::awaitable<Result<void>> joystick(double heading, double speed);
  asio::awaitable<Result<void>> stop();

  // A copy of the report, taken on the strand.
  asio::awaitable<SessionReport> report();

  // A caller's command, queued for the driver. Complete here: libc++ keeps no deque of an incomplete type.
  struct Command {
    enum class Kind { Hold, Clear, Route, Joystick, Stop } kind;
    Point position{};
    double heading = 0;
    double speed = 0;
    std::vector<Point> route{};
    Done done{};
  };
  struct Mode;

 private:
  LocationSession(asio::any_io_executor executor, std::string udid, SessionOptions options, Observer observer);

  // Hands a command over with a completion that resumes the caller, on whatever executor it runs.
  struct Submit;
  asio::awaitable<Result<void>> awaited(Command command);

  static asio::awaitable<SessionReport> report_on_strand(std::shared_ptr<LocationSession> self);
  void submit(Command command);
  void wake();
  void sleep_until(std::chrono::steady_clock::time_point due);
  void on_due(std::uint64_t arming);
  template <typename T>
  asio::awaitable<Result<T>> limited(asio::awaitable<Result<T>> operation);
  void begin_exchange();
  bool end_exchange();
  void arm_watchdog(std::chrono::steady_clock::time_point at);
  void on_watchdog();
  void stop_timers();
  void finish_stopped();
  asio::awaitable<void> drive();
  asio::awaitable<void> watch();
  asio::awaitable<void> execute(Command command);
  asio::awaitable<void> tick();
  asio::awaitable<Result<void>> ensure_open();
  asio::awaitable<Result<void>> send(LocationAction action);
  asio::awaitable<Result<void>> send_position(Point position);
  asio::awaitable<void> reopen();
  void lost(const Error& error);
  void set_state(SessionState state);
  void notify();
  std::chrono::steady_clock::time_point next_due() const;

  std::string udid_;
  SessionOptions options_;
  Observer observer_;
  // The executor the session was created on, which the tunnel's own tasks run on, and the
  // session's strand of it.
  asio::any_io_executor executor_;
  asio::any_io_executor strand_;
  // The driver sleeps on the waker; a command or an event wakes it at once, and the due timer
  // when the next send is due. The timer is armed only when the due time moves earlier than the
  // one it sleeps to: a due time that moved later wakes the driver once early, which sleeps on.
  tethra::Waker wake_;
  asio::steady_timer due_;
  std::chrono::steady_clock::time_point due_at_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t due_arming_ = 0;
  // One watchdog for the time limit of every exchange: an exchange stores its deadline, and the
  // watchdog, sleeping to the earliest one, cancels the driver's pending work once the deadline
  // of the exchange in flight has passed. Arming a timer for each exchange would cost more than
  // the rest of a held set's own work.
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool watchdog_armed_ = false;
  bool cut_ = false;
  asio::cancellation_signal exchange_cancel_;
  std::deque<Command> commands_;
  std::unique_ptr<Mode> mode_;
  std::optional<LocationLink> link_;
  SessionReport report_;
  // The daemon's latest word on the phone: listed or not; unknown until the watch has spoken.
  std::optional<bool> present_;
  bool started_ = false;
  bool stopping_ = false;
  bool watching_ = false;
  // The daemon reported the phone gone; the driver drops the link the next time it looks.
  bool gone_ = false;
  asio::cancellation_signal watch_cancel_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::duration retry_after_{};
  std::vector<Done> stopped_;
};

}  // namespace trovia
