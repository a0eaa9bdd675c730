#include "tethra/xpc/http2/client.hpp"

#include <algorithm>
#include <string>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace tethra::xpc::http2 {

namespace {

constexpr std::size_t read_block_size = 16384;
// DATA frames are gathered into one write up to this size: fewer writes, bounded extra memory.
constexpr std::size_t write_batch_size = 64 * 1024;

TethraError read_failure(std::error_code ec) {
  if (ec == asio::error::eof) return TethraError::unexpected_response(std::string(connection_closed_text));
  return TethraError::socket(ec);
}

}  // namespace

asio::awaitable<Result<Http2Client>> Http2Client::connect(BoxedStream stream) {
  Http2Client client(std::move(stream));
  if (auto opened = co_await client.write_and_flush(ConnectionState::opening_bytes()); !opened) {
    co_return fail(std::move(opened.error()));
  }
  co_return std::move(client);
}

asio::awaitable<Result<void>> Http2Client::open_stream(std::uint32_t stream_id) {
  state_.open_stream(stream_id);
  co_return co_await write_and_flush(HeadersFrame{.stream_id = stream_id}.serialize());
}

asio::awaitable<Result<void>> Http2Client::send_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes) {
  send_buffer_.clear();
  if (bytes.empty()) {
    append_data_frame(send_buffer_, stream_id, {});
    co_return co_await write_and_flush(send_buffer_);
  }
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), max_data_chunk));
    if (!state_.can_send(stream_id, chunk.size())) {
      // The peer grants credit for what it has received: what is gathered must reach it first.
      if (auto written = co_await write_and_flush(send_buffer_); !written) co_return written;
      send_buffer_.clear();
      while (!state_.can_send(stream_id, chunk.size())) {
        if (auto pumped = co_await pump(); !pumped) co_return pumped;
      }
    }
    state_.consume_send_credit(stream_id, chunk.size());
    append_data_frame(send_buffer_, stream_id, chunk);
    bytes = bytes.subspan(chunk.size());
    if (send_buffer_.size() >= write_batch_size) {
      if (auto written = co_await write(send_buffer_); !written) co_return written;
      send_buffer_.clear();
    }
  }
  co_return co_await write_and_flush(send_buffer_);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Http2Client::next_data(std::uint32_t stream_id) {
  for (std::size_t frames = 0;; ++frames) {
    if (auto block = state_.take_data(stream_id)) co_return std::move(*block);
    // A phone that only ever sends frames that carry nothing for this stream would keep us
    // reading for the whole command; a real reply never needs this many.
    if (frames == max_frames_per_wait) {
      co_return fail(TethraError::unexpected_response(
          fmt::format("HTTP/2 peer sent {} frames without data for stream {}", frames, stream_id)));
    }
    if (auto pumped = co_await pump(); !pumped) co_return fail(std::move(pumped.error()));
  }
}

asio::awaitable<Result<void>> Http2Client::pump() {
  for (;;) {
    auto handled = state_.handle_next_frame();
    if (!handled) co_return fail(std::move(handled.error()));
    if (*handled) break;
    // Reading happens only while no whole frame is buffered, so the buffer never holds more
    // than one frame and one read.
    auto got = co_await stream_->read_some(state_.prepare_read(read_block_size));
    if (!got) co_return fail(read_failure(got.error()));
    if (*got == 0) co_return fail(read_failure(asio::error::eof));
    state_.commit_read(*got);
  }
  if (!state_.has_output()) co_return Result<void>{};
  auto written = co_await write_and_flush(state_.output());
  state_.clear_output();
  co_return written;
}

asio::awaitable<Result<void>> Http2Client::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return Result<void>{};
  if (auto written = co_await stream_->write_all(bytes); !written) co_return fail(TethraError::socket(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Http2Client::write_and_flush(std::span<const std::uint8_t> bytes) {
  if (auto written = co_await write(bytes); !written) co_return written;
  if (auto flushed = co_await stream_->flush(); !flushed) co_return fail(TethraError::socket(flushed.error()));
  co_return Result<void>{};
}

}  // namespace tethra::xpc::http2
