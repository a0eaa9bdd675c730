#include "tethra/stream/memory_stream.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <utility>

#include "tethra/base/waker.hpp"

namespace tethra {
namespace stream_detail {

// Bytes travelling from one end to the other.
struct Pipe {
  explicit Pipe(asio::any_io_executor executor) : reader_waker(executor) {}
  std::deque<std::uint8_t> bytes;
  bool writer_done = false;    // shut down or closed: the reader gets eof once the bytes are read
  bool reader_closed = false;  // nobody will read: writes fail
  Waker reader_waker;
};

struct EndState {
  std::size_t operations = 0;
  std::map<std::size_t, std::error_code> failures;
  bool closed = false;
  std::size_t read_limit = 0;
  std::size_t next_read_limit = 0;
  std::vector<std::uint8_t> written;
};

struct MemoryPairState {
  explicit MemoryPairState(asio::any_io_executor executor) : pipes{Pipe(executor), Pipe(executor)} {}
  std::array<Pipe, 2> pipes;  // pipes[i] is written by end i and read by the other end
  std::array<EndState, 2> ends;

  // Closing twice is harmless, which matters because a control may close an end whose stream is
  // destroyed later. Both wakers fire: the peer's read may be asleep on pipes[end], and this end's
  // own read on pipes[1 - end].
  void close(int end) {
    if (ends[end].closed) return;
    ends[end].closed = true;
    pipes[end].writer_done = true;
    pipes[1 - end].reader_closed = true;
    pipes[0].reader_waker.wake();
    pipes[1].reader_waker.wake();
  }

  // Counts the operation and says whether it must fail before doing anything.
  std::error_code begin_operation(int end) {
    EndState& state = ends[end];
    // A closed end returns before the count moves. Otherwise the index advances even when a
    // planned failure is hit: with only failures[1] set, the second operation fails and the third
    // goes ahead.
    if (state.closed) return make_error_code(asio::error::bad_descriptor);
    std::size_t index = state.operations++;
    auto it = state.failures.find(index);
    if (it != state.failures.end()) return it->second;
    return {};
  }
};

}  // namespace stream_detail

namespace {

using stream_detail::MemoryPairState;

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<MemoryPairState> state, int end) : state_(std::move(state)), end_(end) {}
  ~MemoryStream() override { state_->close(end_); }

  // A copy would close the shared end when destroyed, while the other still used it.
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (auto ec = state_->begin_operation(end_)) co_return std::unexpected(ec);
    auto& pipe = state_->pipes[1 - end_];
    for (;;) {
      if (state_->ends[end_].closed) co_return std::unexpected(make_error_code(asio::error::bad_descriptor));
      if (buffer.empty()) co_return 0;
      if (!pipe.bytes.empty()) {
        std::size_t n = std::min(buffer.size(), pipe.bytes.size());
        if (std::size_t limit = state_->ends[end_].read_limit; limit != 0) n = std::min(n, limit);
        if (std::size_t& once = state_->ends[end_].next_read_limit; once != 0) {
          n = std::min(n, once);
          once = 0;
        }
        std::copy_n(pipe.bytes.begin(), n, buffer.begin());
        pipe.bytes.erase(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (pipe.writer_done) co_return std::unexpected(make_error_code(asio::error::eof));
      if (co_await pipe.reader_waker.wait()) co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    if (auto ec = state_->begin_operation(end_)) co_return std::unexpected(ec);
    auto& pipe = state_->pipes[end_];
    if (pipe.writer_done || pipe.reader_closed) co_return std::unexpected(make_error_code(asio::error::broken_pipe));
    pipe.bytes.insert(pipe.bytes.end(), bytes.begin(), bytes.end());
    auto& written = state_->ends[end_].written;
    written.insert(written.end(), bytes.begin(), bytes.end());
    pipe.reader_waker.wake();
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> flush() override {
    if (auto ec = state_->begin_operation(end_)) co_return std::unexpected(ec);
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    if (auto ec = state_->begin_operation(end_)) co_return std::unexpected(ec);
    auto& pipe = state_->pipes[end_];
    pipe.writer_done = true;
    pipe.reader_waker.wake();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<MemoryPairState> state_;
  int end_;
};

}  // namespace

MemoryStreamControl::MemoryStreamControl(std::shared_ptr<stream_detail::MemoryPairState> state, int end)
    : state_(std::move(state)), end_(end) {}

// Indexes count from the first operation of the end, not from this call: after three operations,
// index 3 means the next one, and an index already passed never fires.
void MemoryStreamControl::fail_operation(std::size_t index, std::error_code error) {
  state_->ends[end_].failures[index] = error;
}

void MemoryStreamControl::close() { state_->close(end_); }

void MemoryStreamControl::set_read_limit(std::size_t bytes) { state_->ends[end_].read_limit = bytes; }

void MemoryStreamControl::set_next_read_limit(std::size_t bytes) { state_->ends[end_].next_read_limit = bytes; }

std::size_t MemoryStreamControl::operation_count() const { return state_->ends[end_].operations; }

const std::vector<std::uint8_t>& MemoryStreamControl::written() const { return state_->ends[end_].written; }

std::size_t MemoryStreamControl::unread() const { return state_->pipes[1 - end_].bytes.size(); }

MemoryPair make_memory_pair(asio::any_io_executor executor) {
  auto state = std::make_shared<MemoryPairState>(executor);
  return MemoryPair{
      std::make_unique<MemoryStream>(state, 0),
      std::make_unique<MemoryStream>(state, 1),
      MemoryStreamControl(state, 0),
      MemoryStreamControl(state, 1),
  };
}

}  // namespace tethra
