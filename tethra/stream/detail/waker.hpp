#pragma once
// Lets coroutines that share one executor wait until another one says that something changed.
// Waiters re-check their condition after waking; a wake-up carries no information of its own.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tethra::stream_detail {

class Waker {
 public:
  // The timer never expires: only wake() or a cancellation ends a wait. Its expiry is set once,
  // because setting it again would cancel the waits of other waiters.
  explicit Waker(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

  // True when the waiting coroutine was cancelled rather than woken.
  asio::awaitable<bool> wait() {
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace tethra::stream_detail
