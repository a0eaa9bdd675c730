#include "tethra/stream/socket_stream.hpp"

#include <sys/un.h>

#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tethra/base/continuation.hpp"

namespace tethra {
namespace {

template <typename Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    std::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) co_return std::unexpected(ec);
    co_return IoResult<void>{};
  }

  // The kernel sends what it has been given without being asked.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(ec);
    co_return IoResult<void>{};
  }

 private:
  Socket socket_;
};

}  // namespace

BoxedStream make_socket_stream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

BoxedStream make_socket_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

asio::awaitable<IoResult<BoxedStream>> connect_unix(std::string path) {
  // Asio's endpoint throws on a path that does not fit; refuse it here instead.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // The length must leave room for the terminating null: where sun_path has 108 bytes, as on
    // Linux, 107 characters pass and 108 are refused.
    co_return std::unexpected(make_error_code(asio::error::name_too_long));
  }
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return make_socket_stream(std::move(socket));
}

asio::awaitable<IoResult<BoxedStream>> connect_tcp(asio::ip::tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  // The result in ec is not looked at: the connection already stands, and it is returned even if
  // the option could not be set.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // request and reply: no batching wanted
  co_return make_socket_stream(std::move(socket));
}

// Taken by value, the host lives in the coroutine frame and outlasts the caller's string while the
// lookup is suspended.
asio::awaitable<IoResult<BoxedStream>> connect_tcp(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  asio::ip::tcp::socket socket(executor);
  // Tries the resolved endpoints in order; if all refuse, ec holds the error of the last attempt.
  // A name that gives an IPv6 and then an IPv4 address still connects when only the second one
  // listens.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return make_socket_stream(std::move(socket));
}

}  // namespace tethra
