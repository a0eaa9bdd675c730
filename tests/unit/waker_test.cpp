// The waker that the tunnel's stack and the streams wait on, and the continuation mark that keeps
// their hand-offs on the thread that makes them.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tethra/base/continuation.hpp"
#include "tethra/base/waker.hpp"

namespace {

using tethra::Waker;

// Waits once and records how the wait ended.
asio::awaitable<void> wait_into(Waker& waker, std::vector<std::string>& log, std::string name) {
  const bool cancelled = co_await waker.wait();
  log.push_back(name + (cancelled ? " cancelled" : " woken"));
}

TEST(Waker, WakesEveryWaiterAfterTheWakingCodeReturnsAndOnlyThoseWaitingThen) {
  asio::io_context io;
  Waker waker(io.get_executor());
  std::vector<std::string> log;
  waker.wake();  // nobody waits yet: nothing is remembered
  asio::co_spawn(io, wait_into(waker, log, "a"), asio::detached);
  asio::co_spawn(io, wait_into(waker, log, "b"), asio::detached);
  io.poll();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(waker.has_waiters());

  asio::post(io, [&] {
    waker.wake();
    log.push_back("waker returns");
  });
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"waker returns", "a woken", "b woken"}));
  EXPECT_FALSE(waker.has_waiters());
}

TEST(Waker, KeepsItsExecutorBusyWhileSomeoneWaits) {
  // A run() that returned while a waiter waits would leave that coroutine stranded.
  asio::io_context io;
  Waker waker(io.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(io, wait_into(waker, log, "a"), asio::detached);
  std::thread waking([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::post(io, [&] { waker.wake(); });
  });
  io.run();
  waking.join();
  EXPECT_EQ(log, (std::vector<std::string>{"a woken"}));
}

// A waiter whose waker goes away resumes and re-checks its condition; only a cancelled coroutine
// learns that it was cancelled.
TEST(Waker, EndsAWaitOnItsCancellationSlotAndWhenDestroyed) {
  asio::io_context io;
  std::vector<std::string> log;
  asio::cancellation_signal cancel;
  auto waker = std::make_unique<Waker>(io.get_executor());
  asio::co_spawn(io, wait_into(*waker, log, "a"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, wait_into(*waker, log, "b"), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled"}));
  EXPECT_TRUE(waker->has_waiters());

  waker.reset();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "b woken"}));
}

// Which worker resumes the waiter is the scheduler's choice (the continuation hint only makes the
// waking worker the likely one, which the tunnel benchmark measures); what the waiter may rely on
// is that it resumes on its strand, after the wake.
TEST(Waker, AWaiterOnAStrandOfAPoolResumesOnItsStrandAfterTheWake) {
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(tethra::continuing(pool.get_executor()));
  Waker waker{asio::any_io_executor(strand)};
  std::atomic<bool> waiting = false;
  std::atomic<bool> woken = false;
  auto waiter = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        waiting = true;
        co_await waker.wait();
        co_return std::pair{woken.load(), strand.running_in_this_thread()};
      },
      asio::use_future);
  while (!waiting) std::this_thread::yield();
  // The waiter is suspended once its strand is free again.
  asio::post(strand, [&] {
    woken = true;
    waker.wake();
  });
  EXPECT_EQ(waiter.get(), std::pair(true, true));
  pool.join();
}

// wake_here resumes a waiter whose executor is running the call before the call returns; a waiter
// of another event loop resumes when that loop runs, as after wake.
TEST(Waker, WakeHereResumesAWaiterOfTheRunningStrandBeforeItReturns) {
  asio::io_context io, elsewhere;
  auto strand = asio::make_strand(io);
  Waker waker{asio::any_io_executor(strand)};
  std::vector<std::string> log;
  asio::co_spawn(strand, wait_into(waker, log, "here"), asio::detached);
  asio::co_spawn(elsewhere, wait_into(waker, log, "elsewhere"), asio::detached);
  io.poll();
  elsewhere.poll();
  asio::post(strand, [&] {
    waker.wake_here();
    log.push_back("waker returns");
  });
  io.poll();
  elsewhere.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"here woken", "waker returns", "elsewhere woken"}));
  EXPECT_FALSE(waker.has_waiters());
}

TEST(Continuation, MarksTheHandlerAndKeepsWhatIsAssociatedWithIt) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  bool marked = false;
  bool same_executor = false;
  // An operation that only looks at the handler it is given.
  auto inspect = [&](auto token) {
    return asio::async_initiate<decltype(token), void()>(
        [&](auto handler) {
          marked = asio_handler_cont_helpers::is_continuation(handler);
          same_executor = asio::get_associated_executor(handler) == strand;
        },
        token);
  };
  inspect(tethra::as_continuation(asio::bind_executor(strand, [] {})));
  EXPECT_TRUE(marked);
  EXPECT_TRUE(same_executor);
  inspect(asio::bind_executor(strand, [] {}));
  EXPECT_FALSE(marked);
}

}  // namespace
