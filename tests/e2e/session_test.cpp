// The location session that stays open, against the simulated phone: many actions over one
// tunnel, `hold` re-asserting its position, the joystick driven through a terminal, and the list
// for programs.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/route.hpp"
#include "core/session.hpp"
#include "core/wander.hpp"
#include "pty.hpp"
#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::Pty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* classic_udid = "00008030-001A35E11E50802E";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";
constexpr const char* set_action = "com.apple.coredevice.action.setsimulatedlocation";
constexpr const char* clear_action = "com.apple.coredevice.action.clearsimulatedlocation";
constexpr const char* route_action = "com.apple.coredevice.action.startlocationsimulation";
// The walk speed's metres a second, and the earth of the joystick's steps.
constexpr double walk = 1.4;
constexpr double metres_per_degree = 111320.0;

bool root() { return ::geteuid() == 0; }
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

std::string phones(bool classic = false) {
  Json devices = Json::array({{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}});
  Json phones = {{udid, {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "18.1"}}}};
  if (classic) {
    devices.push_back({{"udid", classic_udid}, {"device_id", 2}, {"connection", "USB"}});
    phones[classic_udid] = {{"name", "Old"}, {"kind", "classic"}, {"product_version", "16.5"}, {"developer_mode", true}};
  }
  return Json{{"devices", devices}, {"phones", phones}}.dump();
}

std::vector<Json> invocations(const PhoneSim& sim, const std::string& action) {
  std::vector<Json> out;
  for (auto& r : sim.records()) {
    if (r.value("channel", "") == "location" && r.value("action", "") == action) out.push_back(r);
  }
  return out;
}

std::vector<Json> classic_sets(const PhoneSim& sim, std::size_t at_least = 0) {
  std::vector<Json> out;
  for (auto& r : sim.events_once("simulate_location", at_least)) {
    if (r["kind"] == "set") out.push_back(r);
  }
  return out;
}

std::map<std::string, std::string> env_for(const PhoneSim& sim) {
  return {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
          {"HOME", sim.dir().string()},
          {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}};
}

// trovia-cli started in the background, its output on pipes, ended by a signal.
struct Background {
  sim_e2e::detail::Spawned child;
  int stop(int signal) {
    ::kill(child.pid, signal);
    const int status = sim_e2e::detail::wait_status(child.pid);
    ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    return status;
  }
};

Background start_cli(const PhoneSim& sim, std::vector<std::string> args) {
  args.insert(args.begin(), TROVIA_CLI_PATH);
  return {sim_e2e::detail::spawn(std::move(args), env_for(sim), {}, "/dev/null")};
}

// A session in this process reads the daemon's address from its options alone; the cache folder
// still comes from the environment.
trovia::SessionOptions in_process_options(const PhoneSim& sim) {
  trovia::SessionOptions options{.watch = false};
  options.settings.usbmuxd_address = "UNIX:" + sim.socket_path();
  for (const auto& [name, value] : env_for(sim)) ::setenv(name.c_str(), value.c_str(), 1);
  return options;
}

TEST(LocationSession, ManyActionsGoOverOneTunnel) {
  REQUIRE_ROOT();
  PhoneSim sim(phones());
  const trovia::SessionOptions options = in_process_options(sim);

  asio::thread_pool runtime(2);
  std::vector<trovia::SessionState> states;
  std::mutex mutex;
  auto session = trovia::LocationSession::create(runtime.get_executor(), udid, options,
                                                 [&](const trovia::SessionReport& report) {
                                                   std::lock_guard lock(mutex);
                                                   if (states.empty() || states.back() != report.state)
                                                     states.push_back(report.state);
                                                 });
  auto run = [&](auto make) {
    return asio::co_spawn(runtime, make(), asio::use_future).get();
  };
  for (int i = 0; i < 100; ++i) {
    auto held = run([&] { return session->hold({48.0 + i * 1e-5, 2.0}); });
    ASSERT_TRUE(held) << i << ": " << held.error().display();
  }
  const std::vector<trovia::Point> route = {{48.0, 2.0}, {48.001, 2.001}, {48.002, 2.0}};
  auto routed = run([&] { return session->route(trovia::thin(route), walk); });
  ASSERT_TRUE(routed) << routed.error().display();
  auto wandered = run([&] { return session->route(trovia::thin(trovia::wander_route(48.0, 2.0)), 0.7); });
  ASSERT_TRUE(wandered) << wandered.error().display();
  auto cleared = run([&] { return session->clear(); });
  ASSERT_TRUE(cleared) << cleared.error().display();
  ASSERT_TRUE(run([&] { return session->stop(); }));

  EXPECT_EQ(sim.count("lockdown", "Service", proxy_service), 1);
  const auto sets = invocations(sim, set_action);
  ASSERT_EQ(sets.size(), 100u);
  EXPECT_DOUBLE_EQ(sets[99]["input"]["latitude"].get<double>(), 48.0 + 99 * 1e-5);
  const auto routes = invocations(sim, route_action);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["input"]["waypoints"].size(), 3u);
  EXPECT_EQ(invocations(sim, clear_action).size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(states.front(), trovia::SessionState::Opening);
  EXPECT_EQ(states.back(), trovia::SessionState::Idle);
}

// A session sends on a grid of its interval that every session of the process shares, so that
// those on one thread send together: a position held off the grid goes out again at its points,
// the first time sooner than the interval, and a joystick's steps fall on the grid of its step
// whenever it was started.
TEST(LocationSession, HeldAndSteeredSendsFallOnTheGridOfTheirInterval) {
  REQUIRE_ROOT();
  PhoneSim sim(phones());
  trovia::SessionOptions options = in_process_options(sim);
  options.hold_every = 500ms;
  options.joystick_every = 100ms;

  asio::thread_pool runtime(2);
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  auto observe = [&](const trovia::SessionReport& report) {
    std::lock_guard lock(mutex);
    if (report.sent && (sent.empty() || sent.back() != *report.sent)) sent.push_back(*report.sent);
  };
  auto session = trovia::LocationSession::create(runtime.get_executor(), udid, options, observe);
  auto run = [&](auto make) { return asio::co_spawn(runtime, make(), asio::use_future).get(); };
  // Off the grid on purpose: the hold starts 130 ms past one of its points.
  const auto since = Clock::now().time_since_epoch();
  std::this_thread::sleep_until(Clock::time_point(since - since % 500ms + 500ms + 130ms));
  const auto held_at = Clock::now();
  ASSERT_TRUE(run([&] { return session->hold({48.0, 2.0}); }));
  std::this_thread::sleep_for(1200ms);
  const auto offset = [](Clock::time_point t, Clock::duration step) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() % step);
  };
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(sent.size(), 3u);
    // The first re-assertion comes at the next grid point, sooner than the interval.
    EXPECT_LT(sent[1] - held_at, 500ms);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(offset(sent[i], 500ms), 40ms) << i;
    sent.clear();
  }
  // Reports that go on showing the last re-assertion are left out: only the steps' own sends.
  const auto steered_at = Clock::now();
  ASSERT_TRUE(run([&] { return session->joystick(90, walk); }));
  std::this_thread::sleep_for(650ms);
  ASSERT_TRUE(run([&] { return session->joystick(90, 0); }));
  {
    std::lock_guard lock(mutex);
    std::erase_if(sent, [&](Clock::time_point t) { return t < steered_at; });
    ASSERT_GE(sent.size(), 5u);
    // The first step goes out at once; the rest on the step's grid.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(offset(sent[i], 100ms), 40ms) << i;
  }
  ASSERT_TRUE(run([&] { return session->stop(); }));
}

// The location service's connection ended at the phone, or nothing once `limit` has passed.
std::optional<Json> location_closed(const PhoneSim& sim, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  do {
    for (auto& r : sim.records()) {
      if (r.value("channel", "") == "location" && r.value("event", "") == "closed") return r;
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// The time limit holds for each exchange on its own, from the moment it starts: sets that each
// take most of the limit go through one after another for longer than the limit; a set that
// takes longer than the limit ends at the limit, and its connection is let go then, not when the
// session ends.
TEST(LocationSession, EachExchangeHasTheTimeLimitAndOneOverItIsCancelledAtOnce) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    int reply_after_ms;
    int sets;
    bool timed_out;
  };
  const Case cases[] = {
      {"sets_within_the_limit_one_after_another", 400, 4, false},
      {"a_set_over_the_limit", 3000, 1, true},
  };
  const auto limit = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json scenario = Json::parse(phones());
    scenario["phones"][udid]["services"] = {{"com.apple.coredevice.locationservice", {{"delay_ms", c.reply_after_ms}}}};
    PhoneSim sim(scenario.dump());
    trovia::SessionOptions options = in_process_options(sim);
    options.time_limit = limit;
    asio::thread_pool runtime(2);
    auto session = trovia::LocationSession::create(runtime.get_executor(), udid, options);
    auto run = [&](auto make) { return asio::co_spawn(runtime, make(), asio::use_future).get(); };
    const auto started = Clock::now();
    trovia::Result<void> last;
    for (int i = 0; i < c.sets && last; ++i) last = run([&] { return session->hold({48.0 + i * 1e-5, 2.0}); });
    const auto took = Clock::now() - started;
    if (!c.timed_out) {
      ASSERT_TRUE(last) << last.error().display();
      EXPECT_GT(took, limit);
      EXPECT_EQ(invocations(sim, set_action).size(), static_cast<std::size_t>(c.sets));
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().display(), "The iPhone stopped answering. Unlock it, or plug it in.");
      EXPECT_GE(took, limit);
      EXPECT_LT(took, std::chrono::milliseconds(c.reply_after_ms));
      // The phone answers after the limit and finds the connection gone, while the session lives on.
      const auto closed = location_closed(sim, 5s);
      ASSERT_TRUE(closed);
      EXPECT_EQ((*closed)["end"], "client closed");
      EXPECT_EQ(run([&] { return session->report(); }).state, trovia::SessionState::Failed);
    }
    ASSERT_TRUE(run([&] { return session->stop(); }));
  }
}

// A caller that stops waiting (an interrupt racing the first set) gets its answer at once, while
// the session's exchange goes on to its own end.
asio::awaitable<std::size_t> hold_or_give_up(std::shared_ptr<trovia::LocationSession> session, Clock::duration after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer give_up(co_await asio::this_coro::executor, after);
  auto first = co_await (session->hold({48.0, 2.0}) || give_up.async_wait(asio::use_awaitable));
  co_return first.index();
}

TEST(LocationSession, ACallerThatStopsWaitingIsAnsweredAtOnce) {
  REQUIRE_ROOT();
  Json scenario = Json::parse(phones());
  scenario["phones"][udid]["services"] = {{"com.apple.coredevice.locationservice", {{"delay_ms", 3000}}}};
  PhoneSim sim(scenario.dump());
  asio::thread_pool runtime(2);
  auto session = trovia::LocationSession::create(runtime.get_executor(), udid, in_process_options(sim));
  const auto started = Clock::now();
  EXPECT_EQ(asio::co_spawn(runtime, hold_or_give_up(session, 1500ms), asio::use_future).get(), 1u);
  EXPECT_LT(Clock::now() - started, 2500ms);
  EXPECT_TRUE(asio::co_spawn(runtime, session->stop(), asio::use_future).get());
}

TEST(Hold, SendsThePositionAgainAtTheIntervalUntilInterrupted) {
  REQUIRE_ROOT();
  PhoneSim sim(phones(true));
  struct Case {
    const char* name;
    const char* udid;
    int signal;
  };
  for (const Case& c : {Case{"tunnel, SIGINT", udid, SIGINT}, Case{"classic, SIGTERM", classic_udid, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    const auto before_sets = invocations(sim, set_action).size();
    const auto before_classic = classic_sets(sim).size();
    auto hold = start_cli(sim, {"hold", c.udid, "48.8583701", "2.2944813", "--every", "1"});
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(hold.stop(c.signal), 0);
    const bool classic = std::string(c.udid) == classic_udid;
    const auto sent = classic ? classic_sets(sim).size() - before_classic : invocations(sim, set_action).size() - before_sets;
    EXPECT_GE(sent, 5u);
    EXPECT_LE(sent, 7u);
    EXPECT_TRUE(invocations(sim, clear_action).empty());
    if (classic) {
      for (auto& r : sim.events("simulate_location")) EXPECT_NE(r["kind"], "clear");
      EXPECT_EQ(classic_sets(sim).back()["latitude"], "48.8583701");
    }
  }
  EXPECT_EQ(sim.count("lockdown", "Service", proxy_service), 1);
}

TEST(Hold, WaitsWhileThePhoneIsGoneAndAssertsThePositionAgainWhenItIsBack) {
  REQUIRE_ROOT();
  PhoneSim sim(phones(true));
  for (const char* phone : {udid, classic_udid}) {
    SCOPED_TRACE(phone);
    const bool classic = std::string(phone) == classic_udid;
    auto sent = [&] { return classic ? classic_sets(sim).size() : invocations(sim, set_action).size(); };
    Pty pty({TROVIA_CLI_PATH, "hold", phone, "48.5", "2.5", "--every", "60"}, env_for(sim));
    ASSERT_TRUE(pty.wait_for("Holding 48.500000, 2.500000")) << pty.screen();
    // The classic service never answers: the first set may still be on its way to the record.
    const auto before = classic ? classic_sets(sim, 1).size() : sent();

    // Unplugged: out of the daemon's list, every connection to it (the tunnel too) cut.
    sim.detach(phone);
    ASSERT_TRUE(pty.wait_for("Waiting for the phone", 10s)) << pty.screen();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sent(), before) << "nothing reaches a phone that is not there";

    sim.attach(phone);
    const auto back = Clock::now();
    while (sent() == before && Clock::now() - back < 5s) std::this_thread::sleep_for(10ms);
    const auto reasserted = Clock::now() - back;
    ASSERT_GT(sent(), before);
    EXPECT_LT(reasserted, 2s);
    if (!classic) {
      EXPECT_DOUBLE_EQ(invocations(sim, set_action).back()["input"]["latitude"].get<double>(), 48.5);
    }
    ASSERT_TRUE(pty.wait_for("Holding 48.500000, 2.500000 for", 5s));
    ::kill(pty.pid(), SIGINT);
    EXPECT_EQ(pty.wait_exit(), 0);
  }
}

TEST(Hold, WithoutATerminalPrintsWhatSetPrints) {
  REQUIRE_ROOT();
  PhoneSim sim(phones());
  auto hold = start_cli(sim, {"hold", udid, "1", "2"});
  std::this_thread::sleep_for(2s);
  char buffer[256];
  pollfd fds[2] = {{hold.child.out, POLLIN, 0}, {hold.child.err, POLLIN, 0}};
  ASSERT_GE(::poll(fds, 2, 0), 0);
  EXPECT_FALSE(fds[0].revents & POLLIN) << ::read(hold.child.out, buffer, sizeof buffer);
  EXPECT_FALSE(fds[1].revents & POLLIN) << ::read(hold.child.err, buffer, sizeof buffer);
  EXPECT_EQ(hold.stop(SIGINT), 0);
}

TEST(Hold, RefusesAnIntervalOutsideItsRange) {
  for (const char* every : {"0", "3601", "1.5", "x"}) {
    SCOPED_TRACE(every);
    auto out = sim_e2e::run_program({TROVIA_CLI_PATH, "hold", udid, "1", "2", "--every", every}, {}, 10s);
    EXPECT_EQ(out.status, 2);
    EXPECT_TRUE(out.err.starts_with("usage: trovia-cli")) << out.err;
  }
}

// Ends a joystick session one way, and says whether the terminal came back as it was.
struct Ending {
  const char* name;
  std::string keys;  // typed once the joystick runs
  bool kill_phone = false;
};

TEST(Joystick, ArrowUpMovesNorthAtTheSpeedAndEveryWayOutRestoresTheTerminal) {
  REQUIRE_ROOT();
  for (const Ending& ending : {Ending{"q", "q"}, Ending{"c then q", "c", false}, Ending{"Ctrl-C", "\x03"},
                               Ending{"the phone vanishes", "", true}}) {
    SCOPED_TRACE(ending.name);
    auto sim = std::make_unique<PhoneSim>(phones());
    Pty pty({TROVIA_CLI_PATH, "joystick", udid, "48.0", "2.0", "walk"}, env_for(*sim));
    ASSERT_TRUE(pty.wait_for("heading")) << pty.screen();
    const auto start_sets = invocations(*sim, set_action).size();
    pty.type("\x1b[A");
    const auto pressed = Clock::now();
    std::this_thread::sleep_for(2s);
    pty.type(" ");
    const double seconds = std::chrono::duration<double>(Clock::now() - pressed).count();
    std::this_thread::sleep_for(300ms);
    const auto sets = invocations(*sim, set_action);
    ASSERT_GE(sets.size(), start_sets + 2);
    const double north = (sets.back()["input"]["latitude"].get<double>() - 48.0) * metres_per_degree;
    EXPECT_NEAR(north, walk * 2.0, walk * 2.0 * 0.2);
    EXPECT_DOUBLE_EQ(sets.back()["input"]["longitude"].get<double>(), 2.0);
    EXPECT_GE(static_cast<double>(sets.size() - start_sets) / seconds, 5.0);

    if (ending.kill_phone) {
      sim.reset();
      ASSERT_TRUE(pty.wait_for("Waiting for the phone", 15s)) << pty.screen();
      pty.type("q");
    } else {
      pty.type(ending.keys);
      if (ending.keys == "c") {
        ASSERT_TRUE(pty.wait_for("Cleared")) << pty.screen();
        EXPECT_EQ(invocations(*sim, clear_action).size(), 1u);
        pty.type("q");
      }
    }
    EXPECT_EQ(pty.wait_exit(), 0) << pty.screen();
    EXPECT_TRUE(pty.restored());
  }
}

TEST(Joystick, WithoutATerminalSaysSoInOneSentence) {
  auto out = sim_e2e::run_program({TROVIA_CLI_PATH, "joystick", udid, "48", "2"}, {}, 10s);
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err, "The joystick needs a terminal to read its keys; a program can hold a position with hold or serve.\n");
  EXPECT_EQ(out.out, "");
}

TEST(ListJson, GivesTheRowsOfListAsOneObject) {
  REQUIRE_ROOT();
  Json devices = Json::array({{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}},
                              {{"udid", "B"}, {"device_id", 2}, {"connection", "Network"}, {"address", "10.0.0.5"}}});
  Json phones = {{udid, {{"name", "Ada\x01"}, {"developer_mode", true}}}, {"B", {{"name", "Bob"}, {"developer_mode", false}}}};
  PhoneSim sim(Json{{"devices", devices}, {"phones", phones}}.dump());
  auto json = sim.cli({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out),
            Json::parse(R"({"phones":[{"udid":"00008110-001C195E3A01801E","name":"Ada\u0001","connection":"usb","developer_mode":"on"},)"
                        R"({"udid":"B","name":"Bob","connection":"wifi","developer_mode":"off"}]})"));
  auto plain = sim.cli({"list"});
  EXPECT_EQ(plain.out, "00008110-001C195E3A01801E\tAda\\x01\tusb\ton\nB\tBob\twifi\toff\n");
}

}  // namespace
