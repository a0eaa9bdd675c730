#pragma once
// RemoteXPC: XPC messages over the numbered streams of one HTTP/2 connection. Stream 1 (the root
// channel) carries everything we send and the RSD reply; stream 3 (the reply channel) carries the
// replies of CoreDevice services.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tethra/xpc/format.hpp"
#include "tethra/xpc/http2/client.hpp"

namespace tethra::xpc {

inline constexpr std::uint32_t root_channel = 1;
inline constexpr std::uint32_t reply_channel = 3;

// A phone sends a handful of messages without content around each reply. Far more than that
// while one reply is awaited is a peer that will never answer, and we stop rather than spin.
inline constexpr std::size_t max_empty_reads_per_reply = 1024;

// The message at the front of a reassembly buffer (it occupies wire_size() bytes), nothing yet
// when more bytes are needed, or the error that makes the stream unusable.
Result<std::optional<XPCMessage>> decode_front_message(std::span<const std::uint8_t> buffer);

class RemoteXpcClient {
 public:
  // Opens the HTTP/2 connection over the stream (preface, settings, window update).
  static asio::awaitable<Result<RemoteXpcClient>> connect(BoxedStream stream);

  RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
  RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;

  // The fixed opening every RemoteXPC peer expects; reads nothing, so whatever the phone answers
  // waits for the next receive_message.
  asio::awaitable<Result<void>> do_handshake();

  // Sends the object on the root channel.
  asio::awaitable<Result<void>> send_message(XPCObject message, bool wants_reply);

  // The next message on the stream that carries an object other than an empty dictionary.
  asio::awaitable<Result<plist::Value>> receive_message(std::uint32_t stream);

 private:
  explicit RemoteXpcClient(http2::Http2Client http) : http_(std::move(http)) {}

  asio::awaitable<Result<void>> send_frame(std::uint32_t stream, std::uint32_t flags, const XPCObject* object);

  http2::Http2Client http_;
  // Every message we send carries this identifier; the phone does not ask for more.
  std::uint64_t message_id_ = 1;
  std::map<std::uint32_t, std::vector<std::uint8_t>> reassembly_;
};

}  // namespace tethra::xpc
