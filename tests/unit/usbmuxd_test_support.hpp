#pragma once
// Test helpers for the protocol clients: a peer that replays prepared bytes (split where a test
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
#include "tethra/stream/memory_stream.hpp"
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

// The io_context of the scripted streams below. Nothing waits on such a stream (its peer has said
// everything before the first read), so this context never runs for long and a test may drive the
// code under test on a context of its own.
inline asio::io_context& script_context() {
  static asio::io_context io;
  return io;
}

// A peer that has said everything it will: `incoming`, then the end of the stream, over the
// library's in-memory pair. Set the fields, then take the client's end with scripted_stream; the
// script keeps the peer's end and the control of the client's, so a test reads them after the
// stream has moved into the code under test. Keep the script while the stream is in use: a peer
// that is dropped has closed the connection, and the client's writes fail.
struct Script {
  Bytes incoming;              // what the client's reads hand out, in order
  std::size_t first_read = 0;  // when non-zero, the first read hands out at most this many bytes
  int fail_operation = -1;     // zero-based index of the client's read, write, flush or shutdown that fails

  std::optional<MemoryStreamControl> control;  // of the client's end, once it is taken
  BoxedStream peer;

  // What the client wrote, and how many operations it started (failed ones included).
  const Bytes& written() const {
    static const Bytes none;
    return control ? control->written() : none;
  }
  int operations() const { return control ? static_cast<int>(control->operation_count()) : 0; }
};

// The client's end of the script; taken once. A failed read is a reset connection, as when a
// phone goes away in the middle.
inline BoxedStream scripted_stream(const std::shared_ptr<Script>& script) {
  auto pair = make_memory_pair(script_context().get_executor());
  run(script_context(), [](ByteStream& peer, Bytes incoming) -> asio::awaitable<bool> {
    if (!incoming.empty() && !co_await peer.write_all(incoming)) co_return false;
    co_return (co_await peer.shutdown()).has_value();
  }(*pair.second, script->incoming));
  if (script->first_read != 0) pair.first_control.set_next_read_limit(script->first_read);
  if (script->fail_operation >= 0) pair.first_control.fail_operation(static_cast<std::size_t>(script->fail_operation));
  script->control.emplace(pair.first_control);
  script->peer = std::move(pair.second);
  return std::move(pair.first);
}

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
