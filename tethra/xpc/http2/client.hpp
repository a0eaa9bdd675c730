#pragma once
// A minimal HTTP/2 client carrying RemoteXPC over one byte stream: numbered streams as byte
// channels, DATA under flow control, no header compression and no request semantics. It reads
// only when a caller needs data or send credit; there is no background reader. One task uses a
// client at a time, and callers abandon it after any error.
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tethra/xpc/http2/connection_state.hpp"

namespace tethra::xpc::http2 {

class Http2Client {
 public:
  // Writes the preface, our SETTINGS and the connection WINDOW_UPDATE; does not wait for the
  // peer's SETTINGS, which pump() handles whenever they arrive.
  static asio::awaitable<Result<Http2Client>> connect(BoxedStream stream);

  Http2Client(Http2Client&&) noexcept = default;
  Http2Client& operator=(Http2Client&&) noexcept = default;

  // Sends an empty HEADERS frame, which makes the stream exist for the peer.
  asio::awaitable<Result<void>> open_stream(std::uint32_t stream_id);
  // DATA frames of at most 16384 bytes, each sent once both windows hold all of it; never ends the
  // stream. No bytes at all still send one empty DATA frame.
  asio::awaitable<Result<void>> send_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes);
  // The stream's next DATA payload, one frame's worth, reading frames until one is there.
  asio::awaitable<Result<std::vector<std::uint8_t>>> next_data(std::uint32_t stream_id);
  // Reads and handles exactly one frame.
  asio::awaitable<Result<void>> pump();

 private:
  explicit Http2Client(BoxedStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<Result<void>> write_and_flush(std::span<const std::uint8_t> bytes);

  BoxedStream stream_;
  ConnectionState state_;
  std::vector<std::uint8_t> send_buffer_;
};

}  // namespace tethra::xpc::http2
