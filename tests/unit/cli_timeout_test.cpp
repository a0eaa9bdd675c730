#include "cli/timeout.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

namespace trovia::cli {
namespace {

using namespace std::chrono_literals;

// Runs `task` on a small multi-threaded runtime and returns its value.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  auto result = asio::co_spawn(pool, std::move(task), asio::use_future).get();
  pool.stop();
  pool.join();
  return result;
}

asio::awaitable<Result<int>> answer_after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<Result<int>> fail_now() { co_return std::unexpected(Error::message("refused")); }

asio::awaitable<Result<int>> limited(asio::awaitable<Result<int>> op, std::chrono::milliseconds limit) {
  co_return co_await with_timeout(std::move(op), limit);
}

TEST(CliTimeout, OperationWithinTheLimitGivesItsValue) {
  auto r = run(limited(answer_after(1ms, 42), 5s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(CliTimeout, OperationErrorPassesThrough) {
  auto r = run(limited(fail_now(), 5s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "refused");
}

TEST(CliTimeout, SlowOperationTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run(limited(answer_after(10s, 42), 50ms));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().device(), nullptr);
  EXPECT_EQ(r.error().device()->kind(), tethra::TethraError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "The iPhone stopped answering. Unlock it, or plug it in.");
  // The cancelled timer lets the abandoned operation end long before its own 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An operation that never notices cancellation: the limit must not wait for it.
asio::awaitable<Result<int>> deaf(std::shared_ptr<std::atomic<bool>> finished) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  finished->store(true);
  co_return 7;
}

TEST(CliTimeout, OperationIgnoringCancellationIsAbandoned) {
  const auto start = std::chrono::steady_clock::now();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The runtime is torn down with the abandoned operation still pending, so its frame goes too.
  auto r = run(limited(deaf(finished), 50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().device()->kind(), tethra::TethraError::Kind::Timeout);
  EXPECT_FALSE(finished->load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Reaches its goal after `reach`, stops the clock, then works on for `rest`.
asio::awaitable<Result<int>> reach_then_walk(std::function<void()> stop, std::chrono::milliseconds reach,
                                             std::chrono::milliseconds rest) {
  asio::steady_timer timer(co_await asio::this_coro::executor, reach);
  co_await timer.async_wait(asio::use_awaitable);
  stop();
  timer.expires_after(rest);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 5;
}

asio::awaitable<Result<int>> limited_until_stopped(std::chrono::milliseconds reach, std::chrono::milliseconds rest,
                                                   std::chrono::milliseconds limit) {
  co_return co_await with_timeout_until_stopped<int>(
      [&](std::function<void()> stop) { return reach_then_walk(std::move(stop), reach, rest); }, limit);
}

TEST(CliTimeout, TheLimitStopsCountingWhenTheOperationSaysSo) {
  // Stopped in time: the rest outlasts the limit many times over and still gives its value.
  auto r = run(limited_until_stopped(10ms, 400ms, 100ms));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 5);
  // Not stopped in time: the limit counts as ever.
  auto late = run(limited_until_stopped(2s, 0ms, 100ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().device()->kind(), tethra::TethraError::Kind::Timeout);
}

}  // namespace
}  // namespace trovia::cli
