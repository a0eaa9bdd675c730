#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "stream_test_support.hpp"
#include "tethra/stream/memory_stream.hpp"

namespace tethra {
namespace {

using test::run_coroutine;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Collects data until a read fails. Any failure ends the loop, but one other than eof is recorded
// as a test failure. EXPECT is used because ASSERT contains a plain return, which a coroutine
// cannot have.
asio::awaitable<std::vector<std::uint8_t>> read_until_eof(ByteStream& stream) {
  std::vector<std::uint8_t> all;
  std::uint8_t buffer[64];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      EXPECT_EQ(n.error(), asio::error::eof);
      co_return all;
    }
    all.insert(all.end(), buffer, buffer + *n);
  }
}

TEST(StreamMemory, BytesWrittenOnOneEndAreReadOnTheOtherThenShutdownEndsTheStream) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  // One coroutine can write everything and read afterwards because writes finish without a reader.
  // The closure is a temporary that lives until run_coroutine returns, so its captures stay valid.
  auto received = run_coroutine(io, [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("hello ")));
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("world")));
    EXPECT_TRUE(co_await pair.first->flush());
    EXPECT_TRUE(co_await pair.first->shutdown());
    co_return co_await read_until_eof(*pair.second);
  }());
  EXPECT_EQ(received, bytes_of("hello world"));
  // The control keeps a record of what was written, even though the peer has already read it.
  EXPECT_EQ(pair.first_control.written(), bytes_of("hello world"));
  // The other direction still works after one side has shut down.
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.second->write_all(bytes_of("back")));
    std::uint8_t buffer[16];
    auto n = co_await pair.first->read_some(buffer);
    // value_or turns a failed read into 0, so it shows up as a wrong count instead of an access to
    // a missing value.
    EXPECT_EQ(n.value_or(0), 4u);
    // Shutdown closes only this end's writing direction, so its read above worked while this write
    // fails.
    auto write_after_shutdown = co_await pair.first->write_all(bytes_of("x"));
    EXPECT_EQ(write_after_shutdown.error(), asio::error::broken_pipe);
  }());
}

TEST(StreamMemory, AWaitingReadWakesWhenThePeerWrites) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  std::vector<std::uint8_t> got;
  // The lambda itself is passed, not the awaitable it returns, so asio keeps the closure alive for
  // as long as the detached coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::uint8_t buffer[8];
    auto n = co_await pair.second->read_some(buffer);
    if (n) got.assign(buffer, buffer + *n);
  }, asio::detached);
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await yield.async_wait(asio::use_awaitable);  // let the reader start waiting first
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("abc")));
  }());
  EXPECT_EQ(got, bytes_of("abc"));
}

TEST(StreamMemory, DroppingOneEndGivesThePeerEofAfterTheBufferedBytesAndFailsItsWrites) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("last words")));
    // Destroys the end without a shutdown. Bytes already buffered must still reach the peer before
    // it sees eof.
    pair.first.reset();
    EXPECT_EQ(co_await read_until_eof(*pair.second), bytes_of("last words"));
    auto write = co_await pair.second->write_all(bytes_of("anyone?"));
    EXPECT_EQ(write.error(), asio::error::broken_pipe);
  }());
}

TEST(StreamMemory, ClosingThroughTheControlWakesAPendingPeerRead) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  std::error_code seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::uint8_t buffer[8];
    auto n = co_await pair.second->read_some(buffer);
    if (!n) seen = n.error();
  }, asio::detached);
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await yield.async_wait(asio::use_awaitable);
    // The stream object still exists, unlike when an end is dropped, so its own operations can be
    // tried: they report bad_descriptor, while the peer sees an ordinary eof.
    pair.first_control.close();
    auto own = co_await pair.first->flush();
    EXPECT_EQ(own.error(), asio::error::bad_descriptor);
  }());
  EXPECT_EQ(seen, asio::error::eof);
}

TEST(StreamMemory, TheChosenOperationFailsWithoutEffectAndTheOthersWork) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  // Operations are counted from 0, so 1 selects the second write.
  pair.first_control.fail_operation(1, make_error_code(asio::error::timed_out));
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("one")));
    auto second = co_await pair.first->write_all(bytes_of("two"));
    EXPECT_EQ(second.error(), asio::error::timed_out);
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("three")));
  }());
  EXPECT_EQ(pair.first_control.written(), bytes_of("onethree"));
  // The failed write is counted too, although its bytes reached neither the record nor the peer: 3
  // + 5 = 8 are left unread.
  EXPECT_EQ(pair.first_control.operation_count(), 3u);
  EXPECT_EQ(pair.second_control.unread(), 8u);
}

TEST(StreamMemory, AReadLimitSplitsWhatAReaderGets) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  // The limit is set on the reading end: three bytes are waiting and the buffer holds eight, yet a
  // read returns one.
  pair.second_control.set_read_limit(1);
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("xyz")));
    std::uint8_t buffer[8];
    auto n = co_await pair.second->read_some(buffer);
    EXPECT_EQ(n.value_or(0), 1u);
    std::uint8_t rest[2];
    // read_exact has to loop here, as each read underneath gives one byte; x is already taken, so
    // it collects y and z.
    EXPECT_TRUE(co_await read_exact(*pair.second, rest));
    EXPECT_EQ(rest[1], 'z');
  }());
}

TEST(StreamMemory, ANextReadLimitCutsOneReadAndThenLapses) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  pair.second_control.set_next_read_limit(2);
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("abcdef")));
    std::uint8_t buffer[8];
    auto first = co_await pair.second->read_some(buffer);
    EXPECT_EQ(first.value_or(0), 2u);
    auto second = co_await pair.second->read_some(buffer);
    EXPECT_EQ(second.value_or(0), 4u);
    EXPECT_EQ(buffer[0], 'c');
  }());
}

TEST(StreamMemory, ReadExactReportsEofWhenTheStreamEndsEarly) {
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await pair.first->write_all(bytes_of("ab")));
    EXPECT_TRUE(co_await pair.first->shutdown());
    std::uint8_t buffer[4];
    auto result = co_await read_exact(*pair.second, buffer);
    // Two of the four bytes arrived, and the partial read is reported as an error instead of a
    // short success.
    EXPECT_EQ(result.error(), asio::error::eof);
  }());
}

TEST(StreamMemory, APendingReadEndsWhenItsCoroutineIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto pair = make_memory_pair(io.get_executor());
  bool timer_won = run_coroutine(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    std::uint8_t buffer[8];
    // The operator cancels the loser and waits for both sides to finish, so a read that ignored
    // cancellation would hang the test. Nothing is written, so only the timer, index 1, can win.
    auto outcome = co_await (pair.second->read_some(buffer) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
}

}  // namespace
}  // namespace tethra
