/*
 * Fills the span piece by piece, narrowing it after each read, and treats a zero count as eof so
 * the loop cannot spin.
 */
#include "tethra/stream/byte_stream.hpp"

#include <asio/error.hpp>

namespace tethra {

asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(make_error_code(asio::error::eof));
    buffer = buffer.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace tethra
