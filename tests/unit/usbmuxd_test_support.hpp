#pragma once
// Test helpers for the protocol clients: a stream that replays prepared bytes (split where a test
// says, failing the operation a test names), and a way to run one coroutine.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "tethra/plist/plist.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tethra/usbmuxd/raw_packet.hpp"

namespace tethra::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

// Runs one coroutine to completion on the given I/O context. A result that holds a socket is
// registered with that context and must be dropped before it.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// Runs one coroutine to completion on a private I/O context, which is gone when this returns:
// only for results that hold no socket.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return run(io, std::move(task));
}

// What the peer sends and what it received; shared so that a test keeps it after the stream moved.
struct Script {
  Bytes incoming;            // bytes the stream hands out to reads, in order
  std::size_t first_read = 0;  // when non-zero, the first read hands out at most this many bytes
  std::size_t max_read = 1 << 20;
  int fail_operation = -1;   // zero-based index of the read or write that fails
  Bytes written;
  std::size_t read_pos = 0;
  int operations = 0;
  int reads = 0;

  bool should_fail() { return operations++ == fail_operation; }
};

class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (s_->should_fail()) co_return std::unexpected(make_error_code(asio::error::connection_reset));
    const std::size_t left = s_->incoming.size() - s_->read_pos;
    if (left == 0) co_return std::unexpected(make_error_code(asio::error::eof));
    std::size_t n = std::min({buffer.size(), left, s_->max_read});
    if (s_->reads++ == 0 && s_->first_read != 0) n = std::min(n, s_->first_read);
    std::copy_n(s_->incoming.begin() + static_cast<std::ptrdiff_t>(s_->read_pos), n, buffer.begin());
    s_->read_pos += n;
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    if (s_->should_fail()) co_return std::unexpected(make_error_code(asio::error::broken_pipe));
    append(s_->written, bytes);
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> flush() override {
    if (s_->should_fail()) co_return std::unexpected(make_error_code(asio::error::broken_pipe));
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  std::shared_ptr<Script> s_;
};

// A daemon reply packet around an XML or binary body.
inline Bytes muxer_packet(std::span<const std::uint8_t> body, std::uint32_t tag = 0) {
  const auto size = static_cast<std::uint32_t>(usbmuxd::header_size + body.size());
  Bytes out;
  append(out, usbmuxd::encode_header({size, usbmuxd::plist_version, usbmuxd::plist_message, tag}));
  append(out, body);
  return out;
}

inline Bytes muxer_reply(const plist::Dictionary& reply, std::uint32_t tag = 0) {
  return muxer_packet(bytes_of(plist::to_xml(plist::Value(reply))), tag);
}

// Runs a client coroutine against a fake daemon on one io_context; closing the acceptor once the
// client is done ends the daemon's accept loop, so io.run() returns.
template <typename Acceptor, typename T>
T against(asio::io_context& io, Acceptor& acceptor, asio::awaitable<void> daemon, asio::awaitable<T> client) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(daemon), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(client));
        acceptor.close();
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace tethra::test
