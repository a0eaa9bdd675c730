/*
 * Runs the Unix and TCP socket streams end to end over real sockets. In the success tests a server
 * coroutine is spawned detached and the client then runs through run_coroutine on the same
 * io_context, so one thread drives both ends and switches between them as they wait. The client
 * sends a word, shuts down its sending side and collects the upper-cased answer until end of file.
 * The failure tests expect an error value from the connect call, not an exception.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "stream_test_support.hpp"
#include "tethra/stream/socket_stream.hpp"

namespace tethra {
namespace {

using test::run_coroutine;

// The accepted side echoes what it reads, upper-cased, until the client shuts down.
template <typename Acceptor>
asio::awaitable<void> serve_one(Acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  BoxedStream stream = make_socket_stream(std::move(socket));
  std::uint8_t buffer[256];
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n) break;
    for (std::size_t i = 0; i < *n; ++i) buffer[i] = static_cast<std::uint8_t>(std::toupper(buffer[i]));
    if (!co_await stream->write_all(std::span(buffer, *n))) break;
  }
  co_await stream->shutdown();
}

// Shutdown must come before the first read: serve_one leaves its loop only when a read or write
// fails, so without it both ends would wait in read_some. Replies are gathered in a loop because
// one read may return only part of them.
asio::awaitable<std::string> talk(ByteStream& stream) {
  std::string text = "ping";
  EXPECT_TRUE(co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(co_await stream.flush());
  EXPECT_TRUE(co_await stream.shutdown());
  std::string reply;
  std::uint8_t buffer[64];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      EXPECT_EQ(n.error(), asio::error::eof);
      break;
    }
    reply.append(buffer, buffer + *n);
  }
  co_return reply;
}

TEST(StreamSocket, UnixSocketCarriesBytesBothWaysAndShutdownEndsTheStream) {
  asio::io_context io;
  auto path = (std::filesystem::temp_directory_path() / ("tethra-stream-" + std::to_string(::getpid()))).string();
  // A file left at this path would make the acceptor's bind fail.
  std::filesystem::remove(path);
  // Binds and listens at once, so a client can connect before serve_one reaches async_accept.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  asio::co_spawn(io, serve_one(acceptor), asio::detached);
  auto reply = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await connect_unix(path);
    EXPECT_TRUE(stream);
    // ASSERT_TRUE holds a plain return, which a coroutine may not contain, so the check is
    // recorded and the coroutine left by hand.
    if (!stream) co_return "";
    co_return co_await talk(**stream);
  }());
  EXPECT_EQ(reply, "PING");
  std::filesystem::remove(path);
}

TEST(StreamSocket, UnixConnectFailuresAreErrorCodes) {
  struct Case {
    const char* name;
    std::string path;
  };
  // The second path has 5 + 200 = 205 characters, more than a Unix socket address holds (108 bytes
  // on Linux).
  const Case cases[] = {
      {"nothing listens there", "/nonexistent-dir/tethra-no-such-socket"},
      {"path longer than a socket address holds", "/tmp/" + std::string(200, 'x')},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_coroutine(io, connect_unix(c.path));
    EXPECT_FALSE(result);
  }
  auto too_long = run_coroutine(io, connect_unix(std::string(200, 'x')));
  EXPECT_EQ(too_long.error(), asio::error::name_too_long);
}

TEST(StreamSocket, TcpByHostNameAndByEndpoint) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();

  asio::co_spawn(io, serve_one(acceptor), asio::detached);
  auto by_name = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await connect_tcp("localhost", port);
    EXPECT_TRUE(stream);
    if (!stream) co_return "";
    co_return co_await talk(**stream);
  }());
  EXPECT_EQ(by_name, "PING");

  // serve_one takes a single connection and ends, so the second client needs a new one.
  asio::co_spawn(io, serve_one(acceptor), asio::detached);
  auto by_endpoint = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await connect_tcp(acceptor.local_endpoint());
    EXPECT_TRUE(stream);
    if (!stream) co_return "";
    co_return co_await talk(**stream);
  }());
  EXPECT_EQ(by_endpoint, "PING");
}

TEST(StreamSocket, TcpConnectToAClosedPortIsRefused) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the probe's destructor then releases it, leaving a
  // number with no listener.
  asio::ip::tcp::endpoint closed;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint();
  }
  auto result = run_coroutine(io, connect_tcp(closed));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), asio::error::connection_refused);
  auto unresolvable = run_coroutine(io, connect_tcp("no-such-host.invalid", 80));
  EXPECT_FALSE(unresolvable);
}

}  // namespace
}  // namespace tethra
