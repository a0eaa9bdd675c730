// Watching the daemon for phones that come and go, against the simulated daemon: tethra's
// DeviceWatch sees what the control channel does, and trovia-cli's list agrees with it.
#include <chrono>
#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tethra/usbmuxd/device_watch.hpp"
#include "tethra/usbmuxd/provider.hpp"

namespace {

using namespace std::chrono_literals;
using sim_e2e::Json;
using sim_e2e::PhoneSim;
using tethra::Result;
using namespace tethra::usbmuxd;

const std::string udid = "00008110-001C195E3A01801E";

std::string scenario() {
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
              {"phones", {{udid, {{"name", "Pat"}, {"developer_mode", true}}}}}}
      .dump();
}

// Runs one coroutine on the test's context; one that has not ended within the limit is
// cancelled, which must end it at once.
template <typename T>
std::optional<T> run_within(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart();
  io.run_for(limit);
  if (!out) {
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(1s);
  }
  return out;
}

UsbmuxdAddr addr_of(const PhoneSim& sim) { return UsbmuxdAddr{UsbmuxdAddr::UnixSocket{sim.socket_path()}}; }

struct Watching {
  explicit Watching(const PhoneSim& sim) {
    auto opened = run_within(io, DeviceWatch::open(addr_of(sim), "trovia"));
    if (!opened || !*opened) throw std::runtime_error("cannot listen to the simulated daemon");
    watch.emplace(std::move(**opened));
  }
  Result<DeviceEvent> next(std::chrono::milliseconds limit = 10s) {
    auto event = run_within(io, watch->next(), limit);
    if (!event) throw std::runtime_error("a cancelled wait did not end");
    return std::move(*event);
  }
  asio::io_context io;
  std::optional<DeviceWatch> watch;
};

std::string listed(const PhoneSim& sim) {
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(DeviceWatch, SeesThePhoneGoAndComeBackAsTheListDoes) {
  PhoneSim sim(scenario());
  Watching watching(sim);
  const std::string row = udid + "\tPat\tusb\ton\n";

  auto first = watching.next();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, DeviceEvent(Attached{{Connection::usb(), udid, 1}}));
  EXPECT_EQ(listed(sim), row);

  const Json gone = sim.detach(udid);
  EXPECT_EQ(gone["device_ids"], Json::array({1}));
  auto detached = watching.next();
  ASSERT_TRUE(detached) << detached.error().debug();
  EXPECT_EQ(*detached, DeviceEvent(Detached{1, udid}));
  EXPECT_EQ(listed(sim), "");
  // The daemon no longer knows the number: a Connect to it is refused.
  auto refused = run_within(watching.io, make_provider({Connection::usb(), udid, 1}, addr_of(sim), "trovia").connect(62078));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message(), "bad device");

  // Plugged in again, the phone has a number of its own, as the real daemon gives it.
  sim.attach(udid);
  auto back = watching.next();
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, DeviceEvent(Attached{{Connection::usb(), udid, 2}}));
  EXPECT_EQ(listed(sim), row);
  ASSERT_EQ(watching.watch->attached().size(), 1u);
  EXPECT_EQ(watching.watch->attached()[0].device_id, 2u);

  // Nothing more happened: the wait goes on until it is cancelled.
  auto quiet = watching.next(300ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind(), tethra::TethraError::Kind::Socket);
}

// A connection to the phone through the daemon ends when the phone goes, as when its cable is
// pulled; a reset ends it too and leaves the phone listed.
TEST(DeviceWatch, UnpluggingOrResettingCutsThePhonesConnections) {
  PhoneSim sim(scenario());
  struct Case {
    std::string name;
    bool detach;
  };
  const Case cases[] = {{"reset", false}, {"detach", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto provider = make_provider({Connection::usb(), udid, 1}, addr_of(sim), "trovia");
    auto lockdown = run_within(io, provider.connect(62078));
    ASSERT_TRUE(lockdown && *lockdown) << (lockdown ? lockdown->error().debug() : "stalled");
    auto socket = (*lockdown)->take_socket();
    ASSERT_TRUE(socket);

    const Json cut = c.detach ? sim.detach(udid) : sim.reset(udid);
    EXPECT_EQ(cut["connections_cut"], 1);
    std::array<std::uint8_t, 1> byte{};
    auto read = run_within(io, (**socket).read_some(byte), 5s);
    ASSERT_TRUE(read && !*read);
    // The end of the stream, not the wait given up on.
    EXPECT_NE(read->error(), asio::error::operation_aborted) << "the connection outlived the phone";
    EXPECT_EQ(listed(sim).empty(), c.detach);
  }
  // Detached twice is refused; the phone comes back under its old number when asked.
  EXPECT_THROW(sim.detach(udid), std::runtime_error);
  EXPECT_EQ(sim.attach(udid, true)["device_ids"], Json::array({1}));
}

}  // namespace
