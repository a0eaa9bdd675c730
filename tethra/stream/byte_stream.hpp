#pragma once
// A boxed, full-duplex, asynchronous byte stream. Protocol code only ever sees this interface and
// never asks which kind of stream it has (Unix socket, TCP, TLS, a TCP connection in the tunnel).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

namespace tethra {

template <typename T>
using IoResult = std::expected<T, std::error_code>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte; an orderly end of the stream is asio::error::eof.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte or fails.
  virtual asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Ends our direction of the stream; reads stay possible.
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
};

using BoxedStream = std::unique_ptr<ByteStream>;

// Fills the whole buffer; an early end of the stream is asio::error::eof.
asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

}  // namespace tethra
