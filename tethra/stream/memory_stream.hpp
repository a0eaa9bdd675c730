#pragma once
// Two connected in-memory byte streams, for tests: what one end writes, the other reads. Each end
// has a control through which a test fails a chosen operation, closes the end, limits how much a
// read returns, and sees every byte the end wrote.
//
// Both ends and their controls belong to one thread and one executor, and the io_context must
// outlive them. Writes never block: the buffers grow as needed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>

#include "tethra/stream/byte_stream.hpp"

namespace tethra {

namespace stream_detail {
struct MemoryPairState;
}

class MemoryStreamControl {
 public:
  MemoryStreamControl(std::shared_ptr<stream_detail::MemoryPairState> state, int end);

  // The operation of this end with the given zero-based index (reads, writes, flushes and
  // shutdowns counted together) fails with `error` and has no effect.
  void fail_operation(std::size_t index, std::error_code error = make_error_code(asio::error::connection_reset));
  // As if the end were dropped: the peer reads what is buffered and then the end of the stream,
  // the peer's writes fail with broken_pipe, and this end's own operations with bad_descriptor.
  void close();
  // Each read returns at most this many bytes; 0 lifts the limit.
  void set_read_limit(std::size_t bytes);
  // The next read that returns bytes returns at most this many, and the limit is then gone: a
  // message cut in two at one chosen byte.
  void set_next_read_limit(std::size_t bytes);

  // Operations started on this end so far, failed ones included.
  std::size_t operation_count() const;
  // Every byte this end has written.
  const std::vector<std::uint8_t>& written() const;
  // Bytes written to this end by the peer and not read yet.
  std::size_t unread() const;

 private:
  std::shared_ptr<stream_detail::MemoryPairState> state_;
  int end_;
};

struct MemoryPair {
  BoxedStream first;
  BoxedStream second;
  MemoryStreamControl first_control;
  MemoryStreamControl second_control;
};

MemoryPair make_memory_pair(asio::any_io_executor executor);

}  // namespace tethra
