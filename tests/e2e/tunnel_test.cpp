// Our CDTunnel client and user-space TCP/IPv6 stack against the simulated phone's CoreDeviceProxy,
// where the Linux kernel's own TCP answers inside a network namespace: bulk transfers at the MTU
// the phone grants and at the IPv6 minimum, concurrent streams, closes, resets, refusals, a phone
// that stops answering, and lost, duplicated and reordered packets.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tools/testkit/tunnel_fixture.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/stream/socket_stream.hpp"

#ifdef TUNNEL_SIM_PATH

namespace {

using namespace tunnel_e2e;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Typed as 64 bits so that products such as 64 * MiB are computed in the width that the byte
// counts below use.
constexpr std::uint64_t MiB = 1024 * 1024;

// Lives as a local of each test's client coroutine; the tasks get their own copies of the handle,
// while `info` stays as the handshake returned it.
struct Tunnel {
  tethra::TunnelInfo info;
  tethra::TunnelHandle handle;
};

// What the location session does: connect, CDTunnel handshake, start our stack on the stream.
asio::awaitable<std::expected<Tunnel, std::string>> open_tunnel(asio::any_io_executor executor, std::string path) {
  // The path is a by-value parameter, so the coroutine's frame keeps it across suspensions; a
  // reference could outlive the caller's string.
  auto stream = co_await tethra::connect_unix(path);
  if (!stream) co_return std::unexpected(describe("connect to tunnel-sim", stream.error()));
  // The handshake has to run while this function still owns the stream: the next step moves the
  // stream into the proxy, and the proxy needs the granted parameters to be built.
  auto info = co_await tethra::CdTunnel::handshake(**stream);
  if (!info) co_return std::unexpected("handshake: " + info.error().message());
  auto tunnel = tethra::CoreDeviceProxy(*info, std::move(*stream)).create_software_tunnel();
  if (!tunnel) co_return std::unexpected("create_software_tunnel: " + tunnel.error().message());
  co_return Tunnel{*info, std::move(*tunnel).start(executor)};
}

// Takes its timer's error as a value, so a cancelled wait just ends the sleep early instead of
// throwing into the task that sleeps.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Runs the tasks side by side on the calling coroutine's strand and collects their results.
asio::awaitable<std::vector<std::string>> all_of(std::vector<asio::awaitable<std::string>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> results(tasks.size());
  std::size_t running = tasks.size();
  // This timer serves as an event, not a clock: it never expires by itself, and the last task to
  // finish wakes the waiter by cancelling it.
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The handler refers to locals in this coroutine's frame, so the frame must stay suspended
    // until the last task has reported. Writing to slot i keeps the results in the order of the
    // tasks, whatever order they finish in. An exception becomes a text, so one broken task
    // doesn't stop the others from being collected.
    asio::co_spawn(executor, std::move(tasks[i]), [&, i](std::exception_ptr failure, std::string result) {
      results[i] = failure ? "threw an exception" : std::move(result);
      // A plain counter is enough only because the completions run on the same strand as the
      // caller; tasks spawned on a multi-threaded executor would need synchronisation.
      if (--running == 0) done.cancel();
    });
  }
  std::error_code ignored;
  // Cancelling a timer wakes only waits that are already pending. Without this check an empty task
  // list, or a count that had already reached zero, would leave the coroutine waiting forever.
  if (running > 0) co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return results;
}

// Follows the convention of the tasks given to all_of: an empty string means success, anything
// else says what failed. The handle is taken by value so that the lazily started coroutine owns
// its copy.
asio::awaitable<std::string> upload(tethra::TunnelHandle handle, std::uint64_t count, std::uint64_t seed) {
  auto stream = co_await handle.connect(sink_port);
  if (!stream) co_return describe("connect to the sink", stream.error());
  co_return co_await upload_to_sink(**stream, count, seed);
}

asio::awaitable<std::string> download(tethra::TunnelHandle handle, std::uint64_t count) {
  auto stream = co_await handle.connect(source_port);
  if (!stream) co_return describe("connect to the source", stream.error());
  co_return co_await download_from_source(**stream, count);
}

// Writes `count` random bytes to the echo service while reading them back, then checks that the
// echo carried exactly those bytes and ended with a FIN after ours.
asio::awaitable<std::string> echo_round_trip(tethra::TunnelHandle handle, std::uint64_t count, std::uint64_t seed) {
  auto connected = co_await handle.connect(echo_port);
  if (!connected) co_return describe("connect to echo", connected.error());
  // `connected` keeps the stream; both lambdas below use it through this reference, so it must
  // stay in scope until both have finished.
  tethra::ByteStream& stream = **connected;

  // The lambda is named rather than called on the spot because a coroutine lambda reaches its
  // captures through the closure object, which has to outlive every suspension.
  auto writer = [&]() -> asio::awaitable<std::string> {
    RandomBytes random(seed);
    std::vector<std::uint8_t> chunk(64 * 1024);
    // Sends full 64 KiB chunks, then the remainder: 4 MiB + 977 bytes go out as 64 full chunks and
    // one of 977. The minimum is taken in 64 bits before the cast to size_t, and a count of zero
    // writes nothing.
    for (std::uint64_t left = count; left > 0;) {
      auto piece = std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
      random.fill(piece);
      if (auto sent = co_await stream.write_all(piece); !sent) co_return describe("write", sent.error());
      left -= piece.size();
    }
    // Ends our sending direction only. The echo service can't finish before it sees this, and the
    // reader leaves its loop only at the end of the stream, so without it the round trip would
    // hang until the time limit.
    if (auto closed = co_await stream.shutdown(); !closed) co_return describe("shutdown", closed.error());
    co_return "";
  };
  auto reader = [&]() -> asio::awaitable<std::string> {
    Sha256 sha;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      auto got = co_await stream.read_some(chunk);
      // The end of the stream is the one error that counts as success here; a reset or any other
      // error fails with the number of bytes that had arrived.
      if (!got && got.error() == asio::error::eof) break;
      if (!got) co_return describe("read", got.error()) + " after " + std::to_string(received) + " bytes";
      sha.update(std::span(chunk).first(*got));
      received += *got;
    }
    // Checked before the hash so that a short or overlong echo is reported with its sizes rather
    // than as differing bytes.
    if (received != count) co_return "echoed " + std::to_string(received) + " of " + std::to_string(count) + " bytes";
    // Generates the sent bytes again from the same seed instead of keeping megabytes of payload.
    // The loop cuts its pieces exactly as the writer does, so the generator sees the same calls;
    // how the reads were split doesn't matter, since the hash covers the bytes in sequence. The
    // read buffer is free for reuse by now.
    RandomBytes random(seed);
    Sha256 expected;
    for (std::uint64_t left = count; left > 0;) {
      auto piece = std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
      random.fill(piece);
      expected.update(piece);
      left -= piece.size();
    }
    if (sha.finish() != expected.finish()) co_return "echoed bytes differ";
    co_return "";
  };
  // Both directions must run together: writing everything first would fill the buffers along the
  // path with nobody draining the echo, and both ends would stall. A failure returned as text
  // doesn't cancel the other side, so the pair still waits for it, up to the limit given to run().
  auto [wrote, read] = co_await (writer() && reader());
  // The writer's failure goes first, because a broken write usually leaves the reader with a
  // follow-up error that explains less.
  co_return wrote.empty() ? read : wrote;
}

// Each test calls start_sim first, then run, and session_summary only after run has returned. The
// client coroutines report failures as strings because the ASSERT macros expand to a plain
// `return`, which a coroutine doesn't allow; the checks therefore sit after run, on values that
// the coroutine stored by reference.
class TunnelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test needs its own check.
    if (geteuid() != 0) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device";
  }

  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise the test would go on with a null `sim_`.
  void start_sim(std::vector<std::string> options) {
    std::string error;
    sim_ = TunnelSim::start(TUNNEL_SIM_PATH, std::move(options), error);
    ASSERT_NE(sim_, nullptr) << error;
  }

  // Runs the client coroutine with a bound; a hang is a failure with the sim's log attached.
  template <typename Make>
  std::string run(std::chrono::milliseconds limit, Make make) {
    // An empty result means that the limit passed. The message then reads the simulator's log, so
    // `sim_` must be set before this is called.
    auto result = run_client<std::string>(limit, make);
    if (!result) return "did not finish in time; tunnel-sim says:\n" + sim_->log();
    return *result;
  }

  // The sim's summary of the session, once our side has closed the tunnel.
  nlohmann::json session_summary() {
    auto summary = sim_->wait_for_session_end(10s);
    // ADD_FAILURE rather than ASSERT, since this function returns a value; the failure is recorded
    // and the caller carries on.
    if (!summary) ADD_FAILURE() << "tunnel-sim reported no end of session; it says:\n" << sim_->log();
    return summary.value_or(nlohmann::json::object());
  }

  std::unique_ptr<TunnelSim> sim_;
};

TEST_F(TunnelE2e, HandshakeYieldsWhatThePhoneGrants) {
  ASSERT_NO_FATAL_FAILURE(start_sim({"--mtu", "1280", "--rsd-port", "60123"}));
  tethra::TunnelInfo info;
  // Stops after the handshake and never builds a tunnel, which is why the executor goes unused.
  std::string failure = run(20s, [&](asio::any_io_executor) -> asio::awaitable<std::string> {
    auto stream = co_await tethra::connect_unix(sim_->socket_path());
    if (!stream) co_return describe("connect", stream.error());
    auto got = co_await tethra::CdTunnel::handshake(**stream);
    if (!got) co_return got.error().message();
    info = *got;
    co_return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(info, (tethra::TunnelInfo{.client_address = "fd35:d0c4:6a29::2",
                                      .netmask = "ffff:ffff:ffff:ffff::",
                                      .server_address = "fd35:d0c4:6a29::1",
                                      .mtu = 1280,
                                      .server_rsd_port = 60123}));
  // Compares the request as exact text, key order included. The client asks for 16000 while the
  // phone grants 1280, so the value in `info` above can only be the granted one.
  EXPECT_EQ(session_summary().value("request", ""), R"({"mtu":16000,"type":"clientHandshakeRequest"})");
}

// 64 MiB each way at once, at the MTU a phone grants and at the IPv6 minimum, with every
// segment within the MTU and, at the large MTU, segments beyond Ethernet size both ways.
TEST_F(TunnelE2e, BulkTransferBothWaysAtTheGrantedMtu) {
  const struct {
    const char* name;
    unsigned mtu;
  } cases[] = {{"mtu 16000", 16000}, {"mtu 1280", 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_sim({"--mtu", std::to_string(c.mtu)}));
    std::vector<std::string> results;
    // `failure` covers only the setup of the tunnel; the outcome of each transfer is in `results`,
    // upload first, so both have to be checked.
    std::string failure = run(240s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
      auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
      if (!tunnel) co_return tunnel.error();
      std::vector<asio::awaitable<std::string>> tasks;
      tasks.push_back(upload(tunnel->handle, 64 * MiB, 11));
      tasks.push_back(download(tunnel->handle, 64 * MiB));
      results = co_await all_of(std::move(tasks));
      co_return "";
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
    nlohmann::json summary = session_summary();
    for (const char* direction : {"to_phone", "to_host"}) {
      SCOPED_TRACE(direction);
      std::uint64_t largest = summary[direction].value("largest", 0);
      EXPECT_LE(largest, c.mtu);
      // With an MTU of 1280 no packet may pass 1500, so the lower bound applies to the 16000 case
      // alone.
      if (c.mtu > 1500) {
        EXPECT_GT(largest, 1500u);
      }
    }
    // Ends this simulator before the next round. Assigning over `sim_` would start the new one
    // while the old one was still running.
    sim_.reset();
  }
}

TEST_F(TunnelE2e, EightConcurrentStreams) {
  ASSERT_NO_FATAL_FAILURE(start_sim({}));
  std::vector<std::string> results;
  std::string failure = run(120s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
    if (!tunnel) co_return tunnel.error();
    std::vector<asio::awaitable<std::string>> tasks;
    // Each stream has its own length and seed: stream 3 carries 4194304 + 2931 = 4197235 bytes
    // from seed 103. Bytes delivered to the wrong stream would therefore show up as a wrong count
    // or hash.
    for (std::uint64_t i = 0; i < 8; ++i) tasks.push_back(echo_round_trip(tunnel->handle, 4 * MiB + i * 977, 100 + i));
    results = co_await all_of(std::move(tasks));
    co_return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(results, std::vector<std::string>(8, ""));
}

// The phone's side ends the connection in good order: our reads see the end of the stream
// after the last byte, and never an error.
TEST_F(TunnelE2e, PeerClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start_sim({}));
  using Exchange = asio::awaitable<std::string> (*)(tethra::TunnelHandle);
  // The lambdas capture nothing, so they convert to plain function pointers and their coroutines
  // depend on no closure object.
  const struct {
    const char* name;
    Exchange exchange;
  } cases[] = {
      {"closes at once",
       [](tethra::TunnelHandle handle) -> asio::awaitable<std::string> {
         auto stream = co_await handle.connect(hangup_port);
         if (!stream) co_return describe("connect", stream.error());
         std::uint8_t byte = 0;
         auto got = co_await (*stream)->read_some(std::span(&byte, 1));
         // A successful read is a failure here, as is any error but the end of the stream: an
         // orderly close must not look like a reset.
         if (got) co_return "read a byte from a peer that sent none";
         if (got.error() != asio::error::eof) co_return describe("read", got.error());
         co_return "";
       }},
      {"closes after sending",
       [](tethra::TunnelHandle handle) { return download(std::move(handle), 300 * 1024 + 7); }},
      {"closes after our close",
       [](tethra::TunnelHandle handle) { return echo_round_trip(std::move(handle), 5, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one simulator but each opens a tunnel of its own, so this also relies on the
    // simulator accepting one session after another.
    std::string failure = run(30s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
      auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
      if (!tunnel) co_return tunnel.error();
      co_return co_await c.exchange(tunnel->handle);
    });
    EXPECT_EQ(failure, "");
  }
}

TEST_F(TunnelE2e, ClosedPortRefusesAndTheTunnelCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(start_sim({}));
  std::error_code refused;
  std::string failure = run(30s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
    if (!tunnel) co_return tunnel.error();
    auto stream = co_await tunnel->handle.connect(closed_port);
    if (stream) co_return "connected to a port where nothing listens";
    // Kept for the check after run, while the coroutine goes on to an echo over the same tunnel: a
    // refused connect must fail that one stream and leave the others usable.
    refused = stream.error();
    co_return co_await echo_round_trip(tunnel->handle, 1000, 5);
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(refused, asio::error::connection_refused) << refused.message();
}

TEST_F(TunnelE2e, PeerResetFailsTheRead) {
  ASSERT_NO_FATAL_FAILURE(start_sim({}));
  std::error_code error;
  std::string failure = run(30s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
    if (!tunnel) co_return tunnel.error();
    // The connect itself has to succeed; the reset is expected at the read, where it must be told
    // apart from an orderly end of stream.
    auto stream = co_await tunnel->handle.connect(reset_port);
    if (!stream) co_return describe("connect", stream.error());
    std::uint8_t byte = 0;
    auto got = co_await (*stream)->read_some(std::span(&byte, 1));
    if (got) co_return "read a byte from a peer that sent none";
    error = got.error();
    co_return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(error, asio::error::connection_reset) << error.message();
}

TEST_F(TunnelE2e, ConnectTimesOutWhenThePhoneStopsAnswering) {
  // The handshake still has to work in this mode, since open_tunnel must succeed before the
  // connect can be timed.
  ASSERT_NO_FATAL_FAILURE(start_sim({"--stall"}));
  std::error_code error;
  std::chrono::steady_clock::duration waited{};
  std::string failure = run(40s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
    if (!tunnel) co_return tunnel.error();
    // The clock starts after the tunnel is open, so the time spent on the handshake can't help to
    // satisfy the minimum wait checked below.
    auto started = std::chrono::steady_clock::now();
    auto stream = co_await tunnel->handle.connect(echo_port);
    waited = std::chrono::steady_clock::now() - started;
    if (stream) co_return "connected through a stalled phone";
    error = stream.error();
    co_return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(error) << "the connect failed without an error code";
  // It gave the phone its full time before giving up.
  EXPECT_GE(waited, 7500ms);
  // Shows that the simulator did hold back packets bound for the phone, so the connect failed
  // because of the stall and not for some other reason.
  EXPECT_GT(session_summary()["to_phone"].value("stalled", 0), 0);
}

TEST_F(TunnelE2e, TransferResumesAfterThePhoneStalls) {
  ASSERT_NO_FATAL_FAILURE(start_sim({}));
  std::vector<std::string> results;
  std::string failure = run(90s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
    if (!tunnel) co_return tunnel.error();
    // Runs as a third task beside the transfers: 100 ms for them to get under way, then a stall of
    // two seconds. As all_of waits for it too, the second signal is sent before the client
    // coroutine returns.
    auto stall = [&]() -> asio::awaitable<std::string> {
      co_await sleep_for(100ms);
      sim_->signal(SIGUSR1);
      co_await sleep_for(2000ms);
      sim_->signal(SIGUSR2);
      co_return "";
    };
    std::vector<asio::awaitable<std::string>> tasks;
    tasks.push_back(upload(tunnel->handle, 32 * MiB, 21));
    tasks.push_back(download(tunnel->handle, 32 * MiB));
    tasks.push_back(stall());
    results = co_await all_of(std::move(tasks));
    co_return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));
  nlohmann::json summary = session_summary();
  // The two directions are added because the stall may catch packets in either one; a sum of zero
  // means that the transfers were not disturbed and the test proved nothing.
  EXPECT_GT(summary["to_phone"].value("stalled", 0) + summary["to_host"].value("stalled", 0), 0)
      << "the stall came too late to hit the transfer: " << summary.dump();
}

TEST_F(TunnelE2e, TransferSurvivesLossDuplicationAndReordering) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
    std::uint64_t bytes;
  } cases[] = {
      {"1% dropped, some reordered and duplicated",
       {"--drop", "0.01", "--reorder", "0.02", "--duplicate", "0.005"},
       16 * MiB},
      {"heavier faults at mtu 1280", {"--mtu", "1280", "--drop", "0.03", "--reorder", "0.05", "--duplicate", "0.01"}, 4 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.faults;
    // A fixed seed is added to the options of both cases; they are copied first because the table
    // is const.
    options.insert(options.end(), {"--seed", "7"});
    ASSERT_NO_FATAL_FAILURE(start_sim(options));
    std::vector<std::string> results;
    std::string failure = run(180s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
      auto tunnel = co_await open_tunnel(executor, sim_->socket_path());
      if (!tunnel) co_return tunnel.error();
      std::vector<asio::awaitable<std::string>> tasks;
      tasks.push_back(upload(tunnel->handle, c.bytes, 31));
      tasks.push_back(download(tunnel->handle, c.bytes));
      // The echo carries its bytes in both directions, so it gets an eighth of the size: 2 MiB in
      // the first case and 512 KiB in the second.
      tasks.push_back(echo_round_trip(tunnel->handle, c.bytes / 8, 32));
      results = co_await all_of(std::move(tasks));
      co_return "";
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));
    nlohmann::json summary = session_summary();
    for (const char* direction : {"to_phone", "to_host"}) {
      SCOPED_TRACE(direction);
      // Intact transfers mean little unless faults really occurred, so each kind must have hit
      // each direction at least once.
      EXPECT_GT(summary[direction].value("dropped", 0), 0);
      EXPECT_GT(summary[direction].value("reordered", 0), 0);
      EXPECT_GT(summary[direction].value("duplicated", 0), 0);
    }
    // The phone's kernel took our offer of selective acknowledgements on the upload, the
    // download and the echo: without them a lost segment behind reordering costs it a
    // backed-off timeout, tens of seconds at these rates.
    const auto connections = sim_->phone_tcp(3, 10s);
    // Three connections, one for each task above. The count is fatal because the loop after it
    // would pass without checking anything if the list were empty.
    ASSERT_EQ(connections.size(), 3u) << sim_->log();
    for (const auto& c : connections) EXPECT_EQ(c["sack"], true) << c.dump();
    sim_.reset();
  }
}

}  // namespace

#endif  // TUNNEL_SIM_PATH
