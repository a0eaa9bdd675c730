#include "core/session.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/inventory.hpp"
#include "core/phones.hpp"
#include "core/route.hpp"
#include "core/wander.hpp"
#include "tethra/base/log.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/usbmuxd/device_watch.hpp"

namespace trovia {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto& logger = tethra::log::module<"trovia::session">;

constexpr double degree = 3.14159265358979323846 / 180.0;
// The joystick stops short of the poles, where a step east has no longitude.
constexpr double farthest_latitude = 89.9999;

// A phone that is listed but does not answer is tried again after one second, then less often.
constexpr auto first_retry = std::chrono::seconds(1);
constexpr auto longest_retry = std::chrono::seconds(10);

// A strand over the concrete executor where it is one of the two the tool runs on. Such a strand
// fits in an any_io_executor's own storage; a strand of an any_io_executor does not, and is
// allocated afresh every time an operation copies its executor, hundreds of times per exchange.
asio::any_io_executor strand_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* pool = executor.target<asio::thread_pool::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(executor);
}

Error ended() { return Error::message("The location session has ended."); }
Error timed_out() { return Error(tethra::TethraError(tethra::TethraError::Kind::Timeout)); }

asio::awaitable<Result<LocationLink>> open_link(std::string udid, Settings settings, Reporter reporter,
                                                asio::any_io_executor background) {
  auto phone = co_await provider(udid, settings);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  co_return co_await LocationLink::open(**phone, std::move(settings), std::move(reporter), std::move(background));
}

}  // namespace

std::string_view state_word(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "idle";
    case SessionState::Opening: return "opening";
    case SessionState::Holding: return "holding";
    case SessionState::Route: return "route";
    case SessionState::Joystick: return "joystick";
    case SessionState::Waiting: return "waiting";
    case SessionState::Failed: return "failed";
  }
  return "idle";
}

Point step_from(Point from, double heading, double metres) {
  const double north = metres * std::cos(heading * degree);
  const double east = metres * std::sin(heading * degree);
  const double latitude = std::clamp(from.latitude + north / metres_per_degree, -farthest_latitude, farthest_latitude);
  double longitude = from.longitude + east / (metres_per_degree * std::cos(from.latitude * degree));
  if (longitude > 180.0) longitude -= 360.0;
  if (longitude < -180.0) longitude += 360.0;
  return {latitude, longitude};
}

// What the driver does between commands.
struct LocationSession::Mode {
  enum class Kind { None, Hold, Joystick, Walk, PhoneRoute } kind = Kind::None;
  Point position{};
  Clock::time_point next{};
  // The joystick: where the last step was taken.
  Clock::time_point last_step{};
  double heading = 0;
  double speed = 0;
  // A route: the phone plays it, or on a classic phone the tool walks it a position a second.
  std::vector<Point> route{};
  double route_speed = 0;
  std::optional<WalkPlan> plan{};
  Clock::time_point walk_start{};
  std::uint64_t second = 0;
};

namespace {

// The first point after `from` on a grid of `step` that every session of the process shares. Sends
// that fall due at the same instant wake a thread once: the sessions that share one (serve puts
// many phones on a thread) send back to back, on warm caches, instead of each waking it alone.
Clock::time_point on_grid(Clock::time_point from, Clock::duration step) {
  if (step <= Clock::duration::zero()) return from;
  const auto since = from.time_since_epoch();
  return Clock::time_point(since - since % step + step);
}

// Held positions go out again at the next point of their grid: never later than the interval
// asked for, and the first time after a new position up to that much sooner.
Clock::time_point next_hold(Clock::time_point now, Clock::duration every) { return on_grid(now, every); }

// Modes are made by plain functions: GCC 12 destroys an aggregate temporary twice when it is
// built inside a coroutine.
LocationSession::Mode holding(Point position, Clock::time_point next) {
  LocationSession::Mode mode;
  mode.kind = LocationSession::Mode::Kind::Hold;
  mode.position = position;
  mode.next = next;
  return mode;
}

LocationSession::Mode steered(Point position, Clock::time_point now) {
  LocationSession::Mode mode;
  mode.kind = LocationSession::Mode::Kind::Joystick;
  mode.position = position;
  mode.next = now;
  mode.last_step = now;
  return mode;
}

LocationSession::Mode walking(std::vector<Point> route, double speed, Clock::time_point now) {
  LocationSession::Mode mode;
  mode.kind = LocationSession::Mode::Kind::Walk;
  mode.next = now;
  mode.walk_start = now;
  mode.route = std::move(route);
  mode.route_speed = speed;
  mode.plan.emplace(mode.route, speed);
  return mode;
}

// The phone plays the route by itself; only a phone before iOS 17 needs the tool to walk it.
LocationAction route_action(const std::vector<Point>& route, double speed) {
  LocationAction action;
  action.action = std::string(tethra::core_device::start_location_simulation_action);
  action.input = route_scenario(route, speed);
  return action;
}

LocationSession::Mode played(std::vector<Point> route, double speed) {
  LocationSession::Mode mode;
  mode.kind = LocationSession::Mode::Kind::PhoneRoute;
  mode.route = std::move(route);
  mode.route_speed = speed;
  return mode;
}

}  // namespace

LocationSession::LocationSession(asio::any_io_executor executor, std::string udid, SessionOptions options,
                                 Observer observer)
    : udid_(std::move(udid)),
      options_(options),
      observer_(std::move(observer)),
      executor_(executor),
      strand_(strand_of(executor_)),
      wake_(strand_),
      due_(strand_),
      watchdog_(strand_),
      mode_(std::make_unique<Mode>()) {}

LocationSession::~LocationSession() = default;

std::shared_ptr<LocationSession> LocationSession::create(asio::any_io_executor executor, std::string udid,
                                                         SessionOptions options, Observer observer) {
  return std::shared_ptr<LocationSession>(
      new LocationSession(std::move(executor), std::move(udid), options, std::move(observer)));
}

void LocationSession::hold(Point position, Done done) {
  submit(Command{.kind = Command::Kind::Hold, .position = position, .done = std::move(done)});
}

void LocationSession::clear(Done done) { submit(Command{.kind = Command::Kind::Clear, .done = std::move(done)}); }

void LocationSession::route(std::vector<Point> thinned, double speed, Done done) {
  submit(Command{.kind = Command::Kind::Route, .speed = speed, .route = std::move(thinned), .done = std::move(done)});
}

void LocationSession::joystick(double heading, double speed, Done done) {
  submit(Command{.kind = Command::Kind::Joystick, .heading = heading, .speed = speed, .done = std::move(done)});
}

void LocationSession::stop(Done done) { submit(Command{.kind = Command::Kind::Stop, .done = std::move(done)}); }

asio::awaitable<SessionReport> LocationSession::report_on_strand(std::shared_ptr<LocationSession> self) {
  co_return self->report_;
}

asio::awaitable<SessionReport> LocationSession::report() {
  return asio::co_spawn(strand_, report_on_strand(shared_from_this()), asio::use_awaitable);
}

namespace {

// A Done that resumes an awaiting caller on the caller's own executor. A Done must be copyable and
// the caller's handler is not, so the copies share it. A caller that stops waiting (its
// cancellation slot fires) is answered at once that the session has ended its part; whichever
// comes first, the answer or the cancellation, resumes it, once.
template <typename Handler>
class Resume {
 public:
  explicit Resume(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {
    auto slot = asio::get_associated_cancellation_slot(state_->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state_)](asio::cancellation_type) {
        if (auto state = weak.lock()) finish(state, std::unexpected(ended()));
      });
    }
  }

  void operator()(Result<void> result) const { finish(state_, std::move(result)); }

 private:
  struct State {
    explicit State(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    Handler handler;
    // Keeps the caller's event loop running while the command is under way.
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work;
    std::atomic<bool> finished = false;
  };

  // The handler clears its cancellation slot itself when it runs.
  static void finish(const std::shared_ptr<State>& state, Result<void> result) {
    if (state->finished.exchange(true, std::memory_order_acq_rel)) return;
    auto work = state->work;
    asio::post(std::move(work), [state, result = std::move(result)]() mutable {
      std::move(state->handler)(std::move(result));
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// A named initiation, not a lambda: GCC 12 destroys the captures of an initiation lambda twice
// when its coroutine ends.
struct LocationSession::Submit {
  LocationSession* session;
  template <typename Handler>
  void operator()(Handler&& handler, Command command) const {
    command.done = Resume<std::decay_t<Handler>>(std::forward<Handler>(handler));
    session->submit(std::move(command));
  }
};

asio::awaitable<Result<void>> LocationSession::awaited(Command command) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(Submit{this}, asio::use_awaitable,
                                                                                 std::move(command));
}

asio::awaitable<Result<void>> LocationSession::hold(Point position) {
  return awaited(Command{.kind = Command::Kind::Hold, .position = position});
}

asio::awaitable<Result<void>> LocationSession::clear() { return awaited(Command{.kind = Command::Kind::Clear}); }

asio::awaitable<Result<void>> LocationSession::route(std::vector<Point> thinned, double speed) {
  return awaited(Command{.kind = Command::Kind::Route, .speed = speed, .route = std::move(thinned)});
}

asio::awaitable<Result<void>> LocationSession::joystick(double heading, double speed) {
  return awaited(Command{.kind = Command::Kind::Joystick, .heading = heading, .speed = speed});
}

asio::awaitable<Result<void>> LocationSession::stop() { return awaited(Command{.kind = Command::Kind::Stop}); }

void LocationSession::submit(Command command) {
  asio::dispatch(strand_, [self = shared_from_this(), command = std::move(command)]() mutable {
    if (self->stopping_) {
      if (command.kind == Command::Kind::Stop) {
        if (command.done) self->stopped_.push_back(std::move(command.done));
        if (!self->started_) self->finish_stopped();
      } else if (command.done) {
        command.done(std::unexpected(ended()));
      }
      return;
    }
    self->commands_.push_back(std::move(command));
    if (!self->started_) {
      self->started_ = true;
      // The watchdog cancels the exchange in flight through the driver's cancellation slot.
      asio::co_spawn(self->strand_, self->drive(),
                     asio::bind_cancellation_slot(self->exchange_cancel_.slot(), asio::detached));
    }
    // Nothing is left to do here: the driver takes the command up at once, on this stack.
    self->wake_.wake_here();
  });
}

void LocationSession::wake() { wake_.wake(); }

void LocationSession::sleep_until(Clock::time_point due) {
  if (due >= due_at_) return;
  due_at_ = due;
  const std::uint64_t arming = ++due_arming_;
  due_.expires_at(due);
  due_.async_wait([weak = weak_from_this(), arming](std::error_code) {
    if (auto self = weak.lock()) self->on_due(arming);
  });
}

void LocationSession::on_due(std::uint64_t arming) {
  // A wait that was replaced by an earlier one, or cancelled at the end, wakes nobody.
  if (arming != due_arming_) return;
  due_at_ = Clock::time_point::max();
  wake();
}

void LocationSession::begin_exchange() {
  deadline_ = Clock::now() + options_.time_limit;
  cut_ = false;
  if (!watchdog_armed_) arm_watchdog(deadline_);
}

bool LocationSession::end_exchange() {
  deadline_ = Clock::time_point::max();
  return std::exchange(cut_, false);
}

void LocationSession::arm_watchdog(Clock::time_point at) {
  watchdog_armed_ = true;
  watchdog_.expires_at(at);
  watchdog_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;  // only the session's end cancels it
    if (auto self = weak.lock()) self->on_watchdog();
  });
}

void LocationSession::on_watchdog() {
  watchdog_armed_ = false;
  // Nothing in flight: the next exchange arms it again.
  if (deadline_ == Clock::time_point::max() || cut_) return;
  if (Clock::now() < deadline_) {
    arm_watchdog(deadline_);
    return;
  }
  cut_ = true;
  exchange_cancel_.emit(asio::cancellation_type::terminal);
}

void LocationSession::stop_timers() {
  // Both would keep the caller's event loop running for up to a time limit after the end.
  ++due_arming_;
  due_at_ = Clock::time_point::max();
  due_.cancel();
  watchdog_armed_ = false;
  watchdog_.cancel();
}

// The operation, or Timeout once the limit has passed. The operation is cancelled then and its
// connections end with it: a session that lives for days must not keep abandoned work around.
template <typename T>
asio::awaitable<Result<T>> LocationSession::limited(asio::awaitable<Result<T>> operation) {
  begin_exchange();
  std::optional<Result<T>> result;
  std::exception_ptr thrown;
  try {
    result.emplace(co_await std::move(operation));
  } catch (...) {
    // Once cancelled, every later wait of the operation throws: that is how it unwinds at once.
    thrown = std::current_exception();
  }
  const bool cut = end_exchange();
  if (cut) co_await asio::this_coro::reset_cancellation_state();
  if (thrown && !cut) std::rethrow_exception(thrown);
  // An operation that finished just before its deadline keeps its outcome.
  if (result && (*result || !cut)) co_return std::move(*result);
  co_return std::unexpected(timed_out());
}

void LocationSession::notify() {
  if (observer_) observer_(report_);
}

void LocationSession::set_state(SessionState state) {
  if (report_.state == state) return;
  report_.state = state;
  notify();
}

Clock::time_point LocationSession::next_due() const {
  if (report_.state == SessionState::Waiting) {
    // A phone the daemon does not list comes back with its attach event; until then nothing polls.
    if (present_ == false) return Clock::time_point::max();
    return retry_at_;
  }
  switch (mode_->kind) {
    case Mode::Kind::Hold:
    case Mode::Kind::Joystick:
    case Mode::Kind::Walk:
      return mode_->next;
    case Mode::Kind::None:
    case Mode::Kind::PhoneRoute:
      break;
  }
  return Clock::time_point::max();
}

asio::awaitable<void> LocationSession::drive() {
  auto self = shared_from_this();
  if (options_.watch && !watching_) {
    watching_ = true;
    asio::co_spawn(strand_, watch(), asio::bind_cancellation_slot(watch_cancel_.slot(), asio::detached));
  }
  while (!stopping_) {
    if (!commands_.empty()) {
      Command command = std::move(commands_.front());
      commands_.pop_front();
      co_await execute(std::move(command));
      continue;
    }
    if (gone_) {
      gone_ = false;
      // Unplugged: the link is dead even where no exchange has noticed yet.
      if (link_ && report_.state != SessionState::Waiting) lost(Error::unreachable(udid_));
    }
    const auto due = next_due();
    if (due <= Clock::now()) {
      co_await tick();
      continue;
    }
    sleep_until(due);
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (watching_) {
    watching_ = false;
    watch_cancel_.emit(asio::cancellation_type::terminal);
  }
  if (link_) {
    // The classic service learns from a clean shutdown that the last position is complete.
    auto link = std::move(*link_);
    link_.reset();
    (void)co_await limited(link.close());
  }
  stop_timers();
  finish_stopped();
}

void LocationSession::finish_stopped() {
  // Named, not a temporary in the loop's head: GCC 12 destroys such a temporary twice in a coroutine.
  auto commands = std::exchange(commands_, {});
  for (auto& command : commands) {
    if (command.done) command.done(std::unexpected(ended()));
  }
  started_ = false;
  auto stopped = std::exchange(stopped_, {});
  for (auto& done : stopped) done(Result<void>{});
}

asio::awaitable<Result<void>> LocationSession::ensure_open() {
  if (link_) co_return Result<void>{};
  set_state(SessionState::Opening);
  auto link = co_await limited(open_link(udid_, options_.settings, options_.reporter, executor_));
  if (!link) co_return std::unexpected(std::move(link.error()));
  link_.emplace(std::move(*link));
  report_.classic = link_->classic();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LocationSession::send(LocationAction action) {
  if (!link_) co_return std::unexpected(ended());
  co_return co_await limited(link_->perform(std::move(action)));
}

asio::awaitable<Result<void>> LocationSession::send_position(Point position) {
  const auto started = Clock::now();
  auto sent = co_await send(set_action(position.latitude, position.longitude));
  if (!sent) co_return sent;
  report_.location = position;
  report_.sent = started;
  report_.confirmed = Clock::now();
  report_.error.reset();
  notify();
  co_return Result<void>{};
}

asio::awaitable<void> LocationSession::execute(Command command) {
  using Kind = Command::Kind;
  auto fail = [&](Error error) {
    // The link may be halfway through an exchange: only a fresh one is known to be in step.
    link_.reset();
    mode_->kind = Mode::Kind::None;
    report_.error = error.display();
    set_state(SessionState::Failed);
    notify();
    if (command.done) command.done(std::unexpected(std::move(error)));
  };
  auto succeed = [&] {
    if (command.done) command.done(Result<void>{});
  };

  if (command.kind == Kind::Stop) {
    stopping_ = true;
    if (command.done) stopped_.push_back(std::move(command.done));
    co_return;
  }

  if (command.kind == Kind::Joystick) {
    const bool moving = mode_->kind == Mode::Kind::Joystick;
    std::optional<Point> from;
    if (mode_->kind == Mode::Kind::Hold || moving) from = mode_->position;
    else if (report_.location) from = report_.location;
    if (!from) {
      if (command.done) command.done(std::unexpected(Error::message("Set a location first: the joystick moves the position last sent.")));
      co_return;
    }
    if (!(command.speed > 0)) {
      *mode_ = holding(*from, next_hold(Clock::now(), options_.hold_every));
      report_.speed = 0;
      set_state(report_.state == SessionState::Waiting ? SessionState::Waiting : SessionState::Holding);
      notify();
      succeed();
      co_return;
    }
    if (!moving) {
      if (auto open = co_await ensure_open(); !open) co_return fail(std::move(open.error()));
      const auto now = Clock::now();
      *mode_ = steered(*from, now);
      report_.walked = 0;
      if (!report_.held_since) report_.held_since = now;
    }
    mode_->heading = command.heading;
    mode_->speed = command.speed;
    report_.heading = command.heading;
    report_.speed = command.speed;
    if (report_.state != SessionState::Waiting) set_state(SessionState::Joystick);
    notify();
    succeed();
    co_return;
  }

  // Everything else replaces what the session was doing before it talks to the phone.
  mode_->kind = Mode::Kind::None;
  report_.route.clear();
  report_.route_started.reset();
  report_.speed = 0;
  if (auto open = co_await ensure_open(); !open) co_return fail(std::move(open.error()));

  switch (command.kind) {
    case Kind::Hold: {
      if (auto sent = co_await send_position(command.position); !sent) co_return fail(std::move(sent.error()));
      const auto now = Clock::now();
      *mode_ = holding(command.position, next_hold(now, options_.hold_every));
      report_.held_since = now;
      set_state(SessionState::Holding);
      break;
    }
    case Kind::Clear: {
      if (auto cleared = co_await send(clear_action()); !cleared) co_return fail(std::move(cleared.error()));
      report_.location.reset();
      report_.held_since.reset();
      report_.error.reset();
      // Nothing is held any more: the link goes until the next command needs it.
      auto link = std::move(*link_);
      link_.reset();
      (void)co_await limited(link.close());
      set_state(SessionState::Idle);
      notify();
      break;
    }
    case Kind::Route: {
      const auto now = Clock::now();
      if (link_->classic()) {
        // The phone cannot play a route: the tool walks it, one position a second.
        *mode_ = walking(std::move(command.route), command.speed, now);
        set_state(SessionState::Route);
        break;
      }
      if (auto started = co_await send(route_action(command.route, command.speed)); !started) {
        co_return fail(std::move(started.error()));
      }
      report_.route = command.route;
      report_.route_speed = command.speed;
      report_.route_started = now;
      report_.error.reset();
      *mode_ = played(std::move(command.route), command.speed);
      set_state(SessionState::Route);
      notify();
      break;
    }
    case Kind::Joystick:
    case Kind::Stop:
      break;
  }
  succeed();
}

asio::awaitable<void> LocationSession::tick() {
  if (report_.state == SessionState::Waiting) {
    co_await reopen();
    co_return;
  }
  Mode& mode = *mode_;
  const auto now = Clock::now();
  Point position = mode.position;
  switch (mode.kind) {
    case Mode::Kind::Hold:
      mode.next = next_hold(now, options_.hold_every);
      break;
    case Mode::Kind::Joystick: {
      const double seconds = std::chrono::duration<double>(now - mode.last_step).count();
      const double metres = mode.speed * seconds;
      position = step_from(mode.position, mode.heading, metres);
      mode.position = position;
      mode.last_step = now;
      report_.walked += metres;
      // The grid keeps the steps a step apart however late one runs, and the distance comes from
      // the time that passed: a late step neither drifts the rhythm nor loses ground. The first
      // step goes out at once; the next at the grid point at least half a step later.
      mode.next = on_grid(now + options_.joystick_every / 2, options_.joystick_every);
      break;
    }
    case Mode::Kind::Walk: {
      position = mode.plan->at(mode.second);
      mode.position = position;
      if (mode.second >= mode.plan->last_second()) {
        // The walk is over; its last point is held like any other position.
        mode.kind = Mode::Kind::Hold;
        mode.next = next_hold(now, options_.hold_every);
        report_.held_since = now;
      } else {
        ++mode.second;
        mode.next = mode.walk_start + std::chrono::seconds(mode.second);
      }
      break;
    }
    case Mode::Kind::None:
    case Mode::Kind::PhoneRoute:
      co_return;
  }
  auto sent = co_await send_position(position);
  if (!sent) {
    lost(sent.error());
    co_return;
  }
  if (mode.kind == Mode::Kind::Hold) set_state(SessionState::Holding);
}

void LocationSession::lost(const Error& error) {
  logger()->info("{}: the phone went away ({}); waiting for it", udid_, error.display());
  link_.reset();
  report_.error = error.display();
  retry_after_ = first_retry;
  retry_at_ = Clock::now() + retry_after_;
  set_state(SessionState::Waiting);
  notify();
}

asio::awaitable<void> LocationSession::reopen() {
  auto open = co_await ensure_open();
  if (open) {
    // What the session held goes out again at once: a phone back from a restart knows nothing of it.
    Mode& mode = *mode_;
    Result<void> asserted{};
    switch (mode.kind) {
      case Mode::Kind::Hold:
      case Mode::Kind::Joystick:
      case Mode::Kind::Walk:
        asserted = co_await send_position(mode.position);
        mode.last_step = Clock::now();
        break;
      case Mode::Kind::PhoneRoute:
        asserted = co_await send(route_action(mode.route, mode.route_speed));
        if (asserted) report_.route_started = Clock::now();
        break;
      case Mode::Kind::None:
        break;
    }
    if (asserted) {
      report_.error.reset();
      const bool moving = mode.kind == Mode::Kind::Joystick;
      const bool route = mode.kind == Mode::Kind::Walk || mode.kind == Mode::Kind::PhoneRoute;
      set_state(moving ? SessionState::Joystick : route ? SessionState::Route
                       : mode.kind == Mode::Kind::Hold ? SessionState::Holding : SessionState::Idle);
      if (mode.kind == Mode::Kind::Hold) mode.next = next_hold(Clock::now(), options_.hold_every);
      notify();
      co_return;
    }
    open = std::unexpected(std::move(asserted.error()));
    link_.reset();
  }
  report_.error = open.error().display();
  retry_after_ = std::min<Clock::duration>(retry_after_ * 2, longest_retry);
  retry_at_ = Clock::now() + retry_after_;
  set_state(SessionState::Waiting);
  notify();
}

asio::awaitable<void> LocationSession::watch() {
  auto self = shared_from_this();
  auto addr = tethra::usbmuxd::UsbmuxdAddr::from_setting(options_.settings.usbmuxd_address);
  if (!addr) co_return;
  asio::steady_timer pause(strand_);
  while (!stopping_) {
    auto watch = co_await tethra::usbmuxd::DeviceWatch::open(*addr, std::string(client_label));
    while (watch && !stopping_) {
      auto event = co_await watch->next();
      if (!event) break;
      const bool ours = std::visit(
          [&](const auto& e) {
            if constexpr (requires { e.device; }) {
              return e.device.udid == udid_;
            } else {
              return e.udid == udid_;
            }
          },
          *event);
      if (!ours) continue;
      const bool listed = std::ranges::any_of(watch->attached(), [&](const auto& d) { return d.udid == udid_; });
      if (listed && present_ != true) {
        // Back: the driver reopens at once and asserts what it held.
        retry_at_ = Clock::now();
      }
      if (!listed) gone_ = true;
      present_ = listed;
      wake();
    }
    if (stopping_) break;
    // The daemon went away or refused: it is asked again in a while, without holding anything up.
    present_.reset();
    pause.expires_after(longest_retry);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

}  // namespace trovia
