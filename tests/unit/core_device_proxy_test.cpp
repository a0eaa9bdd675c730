#include "tethra/services/core_device_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v6.hpp>

#include "stream_test_support.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/tunnel/ipv6.hpp"

namespace tethra {
namespace {

using K = TethraError::Kind;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A whole handshake response: magic, big-endian length, body.
std::vector<std::uint8_t> response(std::string_view body, std::string_view magic = "CDTunnel") {
  // The length field has two bytes, high byte first, so a body of 45 bytes gives 00 2D. A body
  // above 65535 bytes would be announced with a truncated length, so bodies passed here have to
  // stay below that.
  std::vector<std::uint8_t> out = bytes_of(magic);
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The two raw literals join into one line of JSON without whitespace. Every member is present and
// holds a value different from the decoder's fallbacks, so a field that was dropped or swapped
// shows up in the comparison.
constexpr std::string_view good_body =
    R"({"clientParameters":{"address":"fd00::2","mtu":16000,"netmask":"ffff:ffff:ffff:ffff::"},)"
    R"("serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";

// The body is spelled out as text and its size pinned first, because the length bytes are written
// by hand: 45 is 0x2D. The whole request is then 8 bytes of magic, 2 of length and 45 of body, 55
// in total. Changing the MTU or the member order in the encoder changes these bytes.
TEST(CdTunnel, RequestIsMagicLengthAndSortedCompactBody) {
  auto request = CdTunnel::encode_request();
  ASSERT_TRUE(request);
  const std::string body = R"({"mtu":16000,"type":"clientHandshakeRequest"})";
  ASSERT_EQ(body.size(), 45u);
  std::vector<std::uint8_t> expected = bytes_of("CDTunnel");
  expected.push_back(0x00);
  expected.push_back(0x2D);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(*request, expected);
  EXPECT_EQ(request->size(), 55u);
}

TEST(CdTunnel, DecodesFullResponse) {
  auto info = CdTunnel::decode_response_body(bytes_of(good_body));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(*info, (TunnelInfo{"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::1", 16000, 58783}));
}

// An optional member that is absent or of the wrong kind does not fail the decode but falls back:
// 1500 for the MTU, 0 for the RSD port, an empty string for the netmask. Negative and fractional
// numbers count as the wrong kind. A whole number that is too large is cut to its low 16 bits
// instead.
TEST(CdTunnel, OptionalMembersAndNarrowing) {
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t mtu;
    std::uint16_t rsd_port;
    std::string netmask;
  };
  // Both arguments are spliced in as raw text, so a non-empty one has to begin with its own comma:
  // `client` lands inside clientParameters after the address, `rest` after serverAddress. The
  // default `rest` supplies port 1, which keeps the MTU and netmask cases apart from the
  // missing-port case.
  const auto with_client = [](std::string client, std::string rest = R"(,"serverRSDPort":1)") {
    return R"({"clientParameters":{"address":"fd00::2")" + client + R"(},"serverAddress":"fd00::1")" + rest + "}";
  };
  // The narrowed values follow from subtracting 65536: an MTU of 70000 becomes 4464 and a port of
  // 65537 becomes 1. A missing port is accepted and reads as 0, although a port that is present
  // and comes out as 0 is an error in the next test.
  const Case cases[] = {
      {"mtu 1280", with_client(R"(,"mtu":1280)"), 1280, 1, ""},
      {"mtu missing", with_client(""), 1500, 1, ""},
      {"mtu as string", with_client(R"(,"mtu":"1280")"), 1500, 1, ""},
      {"mtu negative", with_client(R"(,"mtu":-5)"), 1500, 1, ""},
      {"mtu fractional", with_client(R"(,"mtu":1280.5)"), 1500, 1, ""},
      {"mtu 70000 keeps low 16 bits", with_client(R"(,"mtu":70000)"), 4464, 1, ""},
      {"netmask not a string", with_client(R"(,"netmask":5)"), 1500, 1, ""},
      {"rsd port missing", with_client("", ""), 1500, 0, ""},
      {"rsd port negative", with_client("", R"(,"serverRSDPort":-1)"), 1500, 0, ""},
      {"rsd port 65537 keeps low 16 bits", with_client("", R"(,"serverRSDPort":65537)"), 1500, 1, ""},
      {"extra members ignored", with_client(R"(,"extra":[1,{"x":null}])", R"(,"serverRSDPort":7,"more":true)"), 1500, 7,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = CdTunnel::decode_response_body(bytes_of(c.body));
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->mtu, c.mtu);
    EXPECT_EQ(info->server_rsd_port, c.rsd_port);
    EXPECT_EQ(info->netmask, c.netmask);
    EXPECT_EQ(info->client_address, "fd00::2");
    EXPECT_EQ(info->server_address, "fd00::1");
  }
}

TEST(CdTunnel, MalformedResponsesNameTheField) {
  struct Case {
    const char* name;
    std::string body;
    K kind;
    std::string message;
  };
  // The cases fix the order of the checks: clientParameters, the client address, serverAddress,
  // then the RSD port. A clientParameters of the wrong type passes the first check and is reported
  // as a missing address. The port is checked after narrowing, so 65536 is refused as 0. Text that
  // does not parse, including 200 nested arrays, gives the Json kind with one fixed message.
  const Case cases[] = {
      {"no clientParameters even with serverAddress", R"({"serverAddress":"fd00::1"})", K::UnexpectedResponse,
       "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
      {"top level not an object", R"([1,2])", K::UnexpectedResponse,
       "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
      {"no client address", R"({"clientParameters":{},"serverAddress":"fd00::1"})", K::UnexpectedResponse,
       "unexpected response from device: missing client address in CDTunnel handshake response"},
      {"client address not a string", R"({"clientParameters":{"address":1},"serverAddress":"fd00::1"})",
       K::UnexpectedResponse, "unexpected response from device: missing client address in CDTunnel handshake response"},
      {"clientParameters not an object", R"({"clientParameters":"x","serverAddress":"fd00::1"})", K::UnexpectedResponse,
       "unexpected response from device: missing client address in CDTunnel handshake response"},
      {"no serverAddress", R"({"clientParameters":{"address":"fd00::2"}})", K::UnexpectedResponse,
       "unexpected response from device: missing serverAddress in CDTunnel handshake response"},
      {"serverAddress not a string", R"({"clientParameters":{"address":"fd00::2"},"serverAddress":[]})",
       K::UnexpectedResponse, "unexpected response from device: missing serverAddress in CDTunnel handshake response"},
      {"RSD port 0", R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":0})",
       K::UnexpectedResponse, "unexpected response from device: serverRSDPort 0 in CDTunnel handshake response"},
      {"RSD port 65536 narrows to 0",
       R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":65536})",
       K::UnexpectedResponse, "unexpected response from device: serverRSDPort 0 in CDTunnel handshake response"},
      {"missing serverAddress reported before RSD port 0", R"({"clientParameters":{"address":"fd00::2"},"serverRSDPort":0})",
       K::UnexpectedResponse, "unexpected response from device: missing serverAddress in CDTunnel handshake response"},
      {"not JSON", "{\"clientParameters\":", K::Json, "JSON serialization failed"},
      {"empty body", "", K::Json, "JSON serialization failed"},
      {"nested too deeply", std::string(200, '[') + std::string(200, ']'), K::Json, "JSON serialization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = CdTunnel::decode_response_body(bytes_of(c.body));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), c.kind);
    EXPECT_EQ(info.error().message(), c.message);
  }
}

// The empty netmask and the zero port must still be printed, so that a log line shows which
// members the phone left out.
TEST(CdTunnel, DebugFormNamesEveryField) {
  const TunnelInfo info{"fd00::2", "", "fd00::1", 1500, 0};
  EXPECT_EQ(info.debug(),
            R"(TunnelInfo { client_address: "fd00::2", netmask: "", server_address: "fd00::1", mtu: 1500, server_rsd_port: 0 })");
}

class CdTunnelHandshake : public ::testing::Test {
 protected:
  // Plays one handshake against a canned reply. The reply is written and the phone's end shut down
  // before the handshake starts, so a truncated reply ends in an end of stream instead of a read
  // that waits for more. The pair lives only in this call, which is why the bytes written and the
  // count left unread are copied into the fixture before returning.
  Result<TunnelInfo> run(const std::vector<std::uint8_t>& reply) {
    auto pair = make_memory_pair(io.get_executor());
    auto result = test::run_coroutine(io, [&]() -> asio::awaitable<Result<TunnelInfo>> {
      co_await pair.second->write_all(reply);
      co_await pair.second->shutdown();
      co_return co_await CdTunnel::handshake(*pair.first);
    }());
    sent = pair.first_control.written();
    unread = pair.first_control.unread();
    return result;
  }

  asio::io_context io;
  std::vector<std::uint8_t> sent;
  std::size_t unread = 0;
};

TEST_F(CdTunnelHandshake, WritesRequestAndReadsTunnelInfo) {
  auto info = run(response(good_body));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->server_rsd_port, 58783);
  EXPECT_EQ(sent, *CdTunnel::encode_request());
  // The handshake has to stop exactly at the end of the body. A byte taken beyond it would be
  // missing from the packets that follow on the same stream.
  EXPECT_EQ(unread, 0u);
}

// Each of the eight magic bytes is damaged in turn, so a comparison that skips one of them is
// caught. The unread count shows that only the magic was consumed: the length and the body are
// still waiting when the error comes back.
TEST_F(CdTunnelHandshake, WrongMagicFailsBeforeTheLengthIsRead) {
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto reply = response(good_body);
    // Flipping 0x20 changes the case of an ASCII letter, for example C (0x43) to c (0x63), so the
    // magic is also shown to be case-sensitive.
    reply[i] ^= 0x20;
    auto info = run(reply);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "unexpected response from device: invalid CDTunnel magic in handshake response");
    EXPECT_EQ(unread, reply.size() - 8);
  }
}

TEST_F(CdTunnelHandshake, ShortReadsAreSocketErrors) {
  const auto full = response(good_body);
  // The cuts fall at each boundary of the frame: nothing at all, inside the magic, after the
  // magic, between the two length bytes, after the length with no body, and one byte short of the
  // full body.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{10},
                          full.size() - 1}) {
    SCOPED_TRACE(cut);
    auto info = run(std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), K::Socket);
  }
}

TEST_F(CdTunnelHandshake, WriteFailureIsSocketError) {
  auto pair = make_memory_pair(io.get_executor());
  // Operation 0 is the first one on the client's stream, which for a handshake is writing the
  // request. No reply is queued, since the handshake should end before it reads.
  pair.first_control.fail_operation(0);
  auto info = test::run_coroutine(io, CdTunnel::handshake(*pair.first));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), K::Socket);
  EXPECT_EQ(info.error().message(), "device socket io failed");
}

TEST(CoreDeviceProxy, SegmentPayloadFollowsMtu) {
  struct Case {
    std::uint16_t mtu;
    std::uint16_t payload;
  };
  // The payload is the MTU less 60 bytes, 40 for the IPv6 header and 20 for a TCP header without
  // options: 1280 gives 1220. At 60 and below the result stays at 0; a plain unsigned subtraction
  // would turn 59 into 65535.
  for (const auto& c : {Case{1280, 1220}, Case{16000, 15940}, Case{60, 0}, Case{59, 0}, Case{0, 0}, Case{4464, 4404}}) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(segment_payload_for_mtu(c.mtu), c.payload);
  }
}

// Either address can be the bad one, and an address with a zone such as %en0 is refused as well.
// The MTU of 1500 is valid, so the address is the only thing left to fail on.
TEST(CoreDeviceProxy, UnparsableAddressesFailTunnelCreation) {
  asio::io_context io;
  struct Case {
    const char* client;
    const char* server;
  };
  for (const auto& c : {Case{"not an address", "fd00::1"}, Case{"fd00::2", "fd00::zz"}, Case{"", "fd00::1"},
                        Case{"fe80::1%en0", "fd00::1"}, Case{"1.2.3", "fd00::1"}}) {
    SCOPED_TRACE(std::string(c.client) + " / " + c.server);
    auto pair = make_memory_pair(io.get_executor());
    // The proxy takes over the stream, and creating the tunnel is called on an rvalue, so a proxy
    // is used up by the attempt. Each case therefore builds a new pair and a new proxy.
    CoreDeviceProxy proxy(TunnelInfo{c.client, "", c.server, 1500, 0}, std::move(pair.first));
    auto tunnel = std::move(proxy).create_software_tunnel();
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().kind(), K::AddrParseError);
    EXPECT_EQ(tunnel.error().message(), "cannot parse string as IpAddr");
  }
}

TEST(CoreDeviceProxy, MtuBelowIpv6MinimumFailsTunnelCreation) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::uint16_t mtu;
    std::string error;  // empty: accepted
  };
  // The limit is inclusive: 1280 is accepted and 1279 is not. An MTU of 61 would still leave room
  // for one payload byte after the 60 bytes of headers, yet it is refused, so the test for a
  // usable MTU is the IPv6 minimum and not a non-zero payload.
  const Case cases[] = {
      {"IPv6 minimum", 1280, ""},
      {"largest", 65535, ""},
      {"one below the minimum", 1279,
       "unexpected response from device: MTU 1279 in CDTunnel handshake response is below IPv6's minimum of 1280"},
      {"one segment of one byte", 61,
       "unexpected response from device: MTU 61 in CDTunnel handshake response is below IPv6's minimum of 1280"},
      {"headers only", 60,
       "unexpected response from device: MTU 60 in CDTunnel handshake response is below IPv6's minimum of 1280"},
      {"zero", 0, "unexpected response from device: MTU 0 in CDTunnel handshake response is below IPv6's minimum of 1280"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_memory_pair(io.get_executor());
    CoreDeviceProxy proxy(TunnelInfo{"fd00::2", "", "fd00::1", c.mtu, 58783}, std::move(pair.first));
    auto tunnel = std::move(proxy).create_software_tunnel();
    if (c.error.empty()) {
      EXPECT_TRUE(tunnel);
      continue;
    }
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(tunnel.error().message(), c.error);
  }
}

// Both families make a tunnel; what the tunnel then sends shows which addresses it took. An IPv6
// tunnel's first packet is a SYN from the client address to the server address; the stack speaks
// only IPv6 (what the phone uses), so an IPv4 tunnel refuses to connect and sends nothing.
TEST(CoreDeviceProxy, TunnelsSpeakTheFamilyOfTheirAddresses) {
  struct Case {
    const char* client;
    const char* server;
    bool ipv6;
  };
  for (const auto& c : {Case{"fd00::2", "fd00::1", true}, Case{"fd35:d7a2:4a01::2", "fd35:d7a2:4a01::1", true},
                        Case{"10.0.0.2", "10.0.0.1", false}}) {
    SCOPED_TRACE(c.client);
    asio::io_context io;
    auto pair = make_memory_pair(io.get_executor());
    CoreDeviceProxy proxy(TunnelInfo{c.client, "", c.server, 1500, 0}, std::move(pair.first));
    auto made = std::move(proxy).create_software_tunnel();
    ASSERT_TRUE(made) << made.error().message();
    // Empty until the connect completes, which separates a connect that is still waiting from one
    // that has returned an error.
    std::optional<IoResult<BoxedStream>> opened;
    {
      // The handle lives in an inner scope that covers both loops, so it is still there while the
      // connect runs and is gone before the results are checked.
      const TunnelHandle tunnel = std::move(*made).start(io.get_executor());
      asio::co_spawn(io, tunnel.connect(58783),
                     [&](std::exception_ptr, IoResult<BoxedStream> stream) { opened.emplace(std::move(stream)); });
      // Waits for whichever sign comes first: a completed connect, as with IPv4, or the first
      // bytes on the wire, as with IPv6. The bound of 200 rounds of 10 ms keeps a broken tunnel
      // from hanging the test for more than about two seconds.
      for (int i = 0; i < 200 && !opened && pair.first_control.written().empty(); ++i) io.run_for(10ms);
      // The phone's end goes away, which ends the packet loop and with it a connect still waiting.
      pair.second_control.close();
      for (int i = 0; i < 200 && !opened; ++i) io.run_for(10ms);
    }
    ASSERT_TRUE(opened);
    // Neither family connects here. IPv4 is refused at once, and the IPv6 connect fails because
    // the phone's end closed without answering the SYN.
    EXPECT_FALSE(*opened);
    const std::vector<std::uint8_t> sent = pair.first_control.written();
    if (!c.ipv6) {
      EXPECT_EQ(opened->error(), asio::error::address_family_not_supported);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // 60 bytes are the smallest IPv6 packet with a TCP header, 40 and 20, and the fixed offsets
    // read below need that many.
    ASSERT_GE(sent.size(), 60u);
    EXPECT_EQ(sent[0] >> 4, 6);
    const auto ip = tunnel::decode_ipv6_header(sent);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->next_header, 6);  // TCP
    EXPECT_EQ(ip->source, asio::ip::make_address_v6(c.client).to_bytes());
    EXPECT_EQ(ip->destination, asio::ip::make_address_v6(c.server).to_bytes());
    // TCP starts at offset 40 and its destination port at byte 2 of that header, hence 42 and 43,
    // high byte first.
    EXPECT_EQ((sent[42] << 8) | sent[43], 58783);  // the TCP destination port
    // The flags are byte 13 of the TCP header, so 40 + 13 = 53. The mask 0x12 keeps ACK (0x10) and
    // SYN (0x02); other flag bits are ignored.
    EXPECT_EQ(sent[53] & 0x12, 0x02);              // SYN without ACK
  }
}

}  // namespace
}  // namespace tethra
