// The whole road to a TCP connection on the phone: usbmuxd, lockdown's StartService for
// CoreDeviceProxy, the service's TLS when lockdown asks for it, the CDTunnel handshake, and our
// stack against the kernel's TCP inside the simulated phone's network.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/usbmuxd/provider.hpp"
#include "tools/testkit/tunnel_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sim_e2e::Json;
using sim_e2e::PhoneSim;

// Drives the tunnel client against a simulated phone and checks the echoed text, the negotiated
// addresses and the errors. A scenario sets how the simulated proxy service behaves, a provider
// points the client at the simulator's socket, and one coroutine then connects, builds the tunnel,
// starts it and exchanges a line with the echo service. Failures come back as text in Echoed, so a
// test can compare the exact message together with whatever had been negotiated by then.
constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";

// The extra pair of braces under devices makes a list holding one object, while services and
// phones become objects keyed by name and by udid. The udid under phones has to equal the one in
// the device entry.
std::string scenario(const Json& proxy_knobs) {
  Json phone = {{"name", "Ada"}, {"services", {{proxy_service, proxy_knobs}}}};
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, phone}}}}
      .dump();
}

tethra::usbmuxd::UsbmuxdProvider provider_for(const PhoneSim& sim) {
  tethra::usbmuxd::UsbmuxdAddr addr{tethra::usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}};
  return tethra::usbmuxd::UsbmuxdProvider(std::move(addr), 1, udid, 1, "trovia");
}

struct Echoed {
  tethra::TunnelInfo info;
  std::string echoed;
  std::string error;
};

// Opens the proxy, starts the tunnel and sends a line through the phone's echo service.
Echoed echo_through_proxy(const PhoneSim& sim, const std::string& line) {
  // The coroutine runs under a 30 second limit. An empty result means the limit was reached, and
  // it is turned into an Echoed with its own error text so that callers have one field to check.
  auto result = tunnel_e2e::run_client<Echoed>(30s, [&](asio::any_io_executor executor) -> asio::awaitable<Echoed> {
    Echoed out;
    auto provider = provider_for(sim);
    auto proxy = co_await tethra::CoreDeviceProxy::connect(provider);
    if (!proxy) {
      out.error = proxy.error().message();
      co_return out;
    }
    // Read before create_software_tunnel, which takes the proxy by move. It also keeps the
    // negotiated values available to the caller when building the tunnel fails.
    out.info = proxy->info();
    auto tunnel = std::move(*proxy).create_software_tunnel();
    if (!tunnel) {
      out.error = tunnel.error().message();
      co_return out;
    }
    tethra::TunnelHandle handle = std::move(*tunnel).start(executor);
    auto stream = co_await handle.connect(tunnel_e2e::echo_port);
    if (!stream) {
      out.error = "connect: " + stream.error().message();
      co_return out;
    }
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    if (auto sent = co_await (*stream)->write_all(bytes); !sent) out.error = "write: " + sent.error().message();
    if (auto flushed = co_await (*stream)->flush(); !flushed) out.error = "flush: " + flushed.error().message();
    // Sized to the line sent, so the read finishes only once as many bytes have come back as went
    // out.
    std::vector<std::uint8_t> back(bytes.size());
    if (auto got = co_await tethra::read_exact(**stream, back); !got) {
      out.error = "read: " + got.error().message();
      co_return out;
    }
    out.echoed.assign(back.begin(), back.end());
    co_return out;
  });
  if (!result) return Echoed{{}, {}, "timed out"};
  return *result;
}

std::vector<Json> tunnel_events(const PhoneSim& sim) {
  std::vector<Json> out;
  for (auto& r : sim.records()) {
    // The default covers records that have no event key.
    if (r.value("event", "") == "tunnel") out.push_back(r);
  }
  return out;
}

TEST(CoreDeviceProxyEndToEnd, ReachesThePhonesEchoServiceWithAndWithoutServiceTls) {
  for (bool ssl : {true, false}) {
    SCOPED_TRACE(ssl ? "service TLS" : "service in the clear");
    PhoneSim sim(scenario({{"ssl", ssl}}));
    Echoed result = echo_through_proxy(sim, "hello through the tunnel\n");
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.echoed, "hello through the tunnel\n");
    EXPECT_EQ(result.info, (tethra::TunnelInfo{"fd35:d0c4:6a29::2", "ffff:ffff:ffff:ffff::", "fd35:d0c4:6a29::1",
                                               16000, 58783}));

    // The tunnel's events are only written once the bridge ends, after our client has gone.
    std::vector<Json> events;
    // Waits at most 100 times 50 ms, about five seconds, and stops at the first event found.
    for (int i = 0; i < 100 && events.empty(); ++i) {
      events = tunnel_events(sim);
      if (events.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tls"], ssl);
    EXPECT_EQ(events[0]["handshake_request"], (Json{{"mtu", 16000}, {"type", "clientHandshakeRequest"}}));
    // Opening a TCP connection already takes a SYN and an ACK from our side, so the count has to
    // go beyond those two.
    EXPECT_GT(events[0]["packets_to_phone"].get<int>(), 2);
    EXPECT_EQ(sim.count("lockdown", "Request", "StartService"), 1);
  }
}

TEST(CoreDeviceProxyEndToEnd, ReportsTheGrantedMtuAndMalformedHandshakes) {
  struct Case {
    const char* name;
    Json knobs;
    std::string error;
    std::uint16_t mtu;
    std::uint16_t rsd_port;
  };
  // A null rsd_port leaves the port out and gives 0 without an error, whereas an explicit 0 is
  // refused. The last row's reply names neither an MTU nor a port, and the client then reports
  // 1500 and 0.
  const Case cases[] = {
      {"small MTU, no RSD port", {{"mtu", 1280}, {"rsd_port", nullptr}}, "", 1280, 0},
      {"MTU below IPv6's minimum",
       {{"mtu", 1279}},
       "unexpected response from device: MTU 1279 in CDTunnel handshake response is below IPv6's minimum of 1280", 1279,
       58783},
      {"RSD port 0", {{"rsd_port", 0}}, "unexpected response from device: serverRSDPort 0 in CDTunnel handshake response",
       0, 0},
      {"bad magic",
       {{"reply_bytes", "Q0RUdW5uZW0AAA=="}},  // "CDTunnel" with its last byte changed, then a zero length
       "unexpected response from device: invalid CDTunnel magic in handshake response", 0, 0},
      {"no client parameters",
       {{"reply_body", {{"serverAddress", "fd35:d0c4:6a29::1"}}}},
       "unexpected response from device: missing clientParameters in CDTunnel handshake response", 0, 0},
      {"unparsable client address",
       {{"reply_body", {{"clientParameters", {{"address", "not-an-address"}}}, {"serverAddress", "fd35::1"}}}},
       "cannot parse string as IpAddr", 1500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(c.knobs));
    Echoed result = echo_through_proxy(sim, "x");
    EXPECT_EQ(result.error, c.error);
    // An mtu of 0 beside an error marks a row where connect itself fails, so info was never filled
    // in. The rows with 1279 and 1500 fail later, in create_software_tunnel, and their info can
    // still be compared.
    if (c.error.empty() || c.mtu != 0) {
      EXPECT_EQ(result.info.mtu, c.mtu);
      EXPECT_EQ(result.info.server_rsd_port, c.rsd_port);
    }
  }
}

// Unplugging the phone cuts the tunnel's connection through the daemon: the phone's side of the
// bridge ends, and a stream inside the tunnel fails instead of waiting for a phone that is gone.
TEST(CoreDeviceProxyEndToEnd, UnpluggingThePhoneEndsTheTunnel) {
  PhoneSim sim(scenario({{"ssl", true}}));
  auto result = tunnel_e2e::run_client<std::string>(30s, [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
    auto provider = provider_for(sim);
    auto proxy = co_await tethra::CoreDeviceProxy::connect(provider);
    if (!proxy) co_return "proxy: " + proxy.error().message();
    auto tunnel = std::move(*proxy).create_software_tunnel();
    if (!tunnel) co_return "tunnel: " + tunnel.error().message();
    tethra::TunnelHandle handle = std::move(*tunnel).start(executor);
    auto stream = co_await handle.connect(tunnel_e2e::echo_port);
    if (!stream) co_return "connect: " + stream.error().message();
    std::vector<std::uint8_t> bytes{'x'};
    if (!co_await (*stream)->write_all(bytes) || !co_await (*stream)->flush()) co_return "write failed";
    if (!co_await tethra::read_exact(**stream, bytes)) co_return "first read failed";

    sim.detach(udid);
    auto after = co_await tethra::read_exact(**stream, bytes);
    co_return after ? "read after the phone went" : "ended";
  });
  ASSERT_TRUE(result) << "the tunnel outlived the phone";
  EXPECT_EQ(*result, "ended");
  std::vector<Json> events;
  for (int i = 0; i < 100 && events.empty(); ++i) {
    events = tunnel_events(sim);
    if (events.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events.size(), 1u);
  // Through TLS the cut reads as a failure of the stream, in the clear as its end.
  EXPECT_THAT(events[0]["end"].get<std::string>(), ::testing::AnyOf("host stream failed", "host closed"));
}

}  // namespace
