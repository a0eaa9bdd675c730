#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "connection_test_support.hpp"
#include "stream_test_support.hpp"
#include "test_certs.hpp"
#include "tethra/device/connection.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

using test::length_prefixed;
using test::run_coroutine;
using test::xml_plist;

TEST(ConnectionSession, AfterTheHandshakeFramesTravelInsideTls) {
  auto material = test::make_pairing_material();
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Tethra connection(make_socket_stream(asio::local::stream_protocol::socket(io, asio::local::stream_protocol(), fds[0])),
                    "trovia");
  plist::Dictionary request{{"Label", "trovia"}, {"Request", "GetValue"}};
  auto request_frame = length_prefixed(plist::to_xml(plist::Value(request)));
  auto reply_frame = length_prefixed(xml_plist("<dict><key>Value</key><string>17.4.1</string></dict>"));
  auto server = test::start_tls_server(fds[1], {.certificate = material.device,
                                                .reply = std::string(reply_frame.begin(), reply_frame.end()),
                                                .expect = request_frame.size()});
  auto reply = run_coroutine(io, [&]() -> asio::awaitable<Result<plist::Dictionary>> {
    auto session = co_await connection.start_session(material.pairing_file(), false);
    if (!session) co_return fail(session.error());
    auto sent = co_await connection.send_plist(request);
    if (!sent) co_return fail(sent.error());
    auto reply = co_await connection.read_plist();
    auto socket = connection.take_socket();  // dropping it closes the TLS stream and the pipe
    co_return reply;
  }());
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply->get_string("Value"), "17.4.1");
  auto report = server.get();
  EXPECT_EQ(report.server_name, "Device");
  EXPECT_EQ(report.received, std::string(request_frame.begin(), request_frame.end()));
}

TEST(ConnectionSession, AFailedHandshakeLeavesTheConnectionEmpty) {
  test::LogCapture capture;
  auto material = test::make_pairing_material();
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  Tethra connection(std::move(pair.first), "trovia");
  // Not a TLS server: the phone answers the client hello with a plain frame and hangs up.
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    co_await pair.second->write_all(length_prefixed(xml_plist("<dict/>")));
  }());
  pair.second_control.close();
  auto session = run_coroutine(io, connection.start_session(material.pairing_file(), true));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), TethraError::Kind::Socket);
  EXPECT_FALSE(connection.has_socket());
  auto send = run_coroutine(io, connection.send_plist({{"Request", "GetValue"}}));
  auto read = run_coroutine(io, connection.read_plist());
  auto raw = run_coroutine(io, connection.send_raw_with_progress(std::vector<std::uint8_t>(3)));
  auto again = run_coroutine(io, connection.start_session(material.pairing_file(), false));
  for (auto kind : {send.error().kind(), read.error().kind(), raw.error().kind(), again.error().kind()}) {
    EXPECT_EQ(kind, TethraError::Kind::NoEstablishedConnection);
  }
  // The legacy flag warns and goes on.
  bool warned = false;
  for (const auto& line : capture.lines()) warned = warned || line.find("old SSL versions") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(ConnectionSession, BadKeyMaterialKeepsThePlainStream) {
  auto material = test::make_pairing_material();
  PairingFile file = material.pairing_file();
  file.HostPrivateKey = {'n', 'o', 'p', 'e'};
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  Tethra connection(std::move(pair.first), "trovia");
  auto session = run_coroutine(io, connection.start_session(file, false));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), TethraError::Kind::PemParseFailed);
  EXPECT_TRUE(connection.has_socket());
  EXPECT_TRUE(pair.first_control.written().empty());  // no handshake was attempted
}

TEST(ConnectionSession, DebugLogsNeverShowSecrets) {
  test::LogCapture capture;
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  Tethra connection(std::move(pair.first), "trovia");
  std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
  plist::Data key_data(key.begin(), key.end());
  plist::Dictionary request{
      {"Request", "Pair"},
      {"PairRecord", plist::Dictionary{{"HostPrivateKey", key_data}, {"RootPrivateKey", key_data},
                                       {"HostID", "visible-host-id"}}},
      {"Escrow", plist::Array{plist::Value(key)}},
      {"EscrowBag", plist::Data{0x73, 0x65, 0x63, 0x72, 0x65, 0x74}},
  };
  ASSERT_TRUE(run_coroutine(io, connection.send_plist(request)));
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    co_await pair.second->write_all(length_prefixed(xml_plist(
        "<dict><key>PairRecordData</key><data>c2VjcmV0</data><key>Status</key><string>visible-status</string></dict>")));
  }());
  ASSERT_TRUE(run_coroutine(io, connection.read_plist()));
  std::string logged = capture.all();
  EXPECT_NE(logged.find("Sending plist:"), std::string::npos);
  EXPECT_NE(logged.find("visible-host-id"), std::string::npos);
  EXPECT_NE(logged.find("visible-status"), std::string::npos);
  for (const char* secret : {"PRIVATE KEY", "c2VjcmV0", "secret", "73 65 63", "736563"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace tethra
