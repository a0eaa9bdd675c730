#pragma once
// The time limit of the phone commands.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace trovia::cli {

inline constexpr std::chrono::seconds command_time_limit{60};

namespace detail {

// What the operation and the timer share. Both sides run on one strand, so whichever comes
// first decides without a lock.
template <typename T>
struct Race {
  explicit Race(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<Result<T>> result;
  std::exception_ptr failure;
  // The operation said that the limit no longer applies to what it still does.
  bool stopped = false;
};

template <typename T>
asio::awaitable<Result<T>> first_of(std::shared_ptr<Race<T>> race) {
  while (!race->result && !race->failure) {
    std::error_code ec;  // cancelled: the operation finished first, or stopped the clock
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (race->result || race->failure || race->stopped || ec == asio::error::operation_aborted) continue;
    // Ask the operation to stop, but do not wait for it: an operation stuck somewhere that
    // ignores cancellation must not hold the command past its limit. Its connections go with the
    // runtime.
    race->cancel.emit(asio::cancellation_type::terminal);
    co_return std::unexpected(Error(tethra::TethraError(tethra::TethraError::Kind::Timeout)));
  }
  if (race->failure) std::rethrow_exception(race->failure);
  co_return std::move(*race->result);
}

// Hands the operation's result to the race. The spawned coroutine yields nothing: a coroutine
// that yields a Result makes Asio build a default Result for the exception path, whose error
// member GCC 12 then reports as read uninitialized in Release builds.
template <typename T>
asio::awaitable<void> deliver(std::shared_ptr<Race<T>> race, asio::awaitable<Result<T>> operation) {
  Result<T> result = co_await std::move(operation);
  if (race->result || race->failure) co_return;
  race->result.emplace(std::move(result));
  race->timer.cancel();
}

template <typename T>
asio::awaitable<Result<T>> race_against(std::shared_ptr<Race<T>> race, asio::awaitable<Result<T>> operation,
                                        std::chrono::steady_clock::duration limit) {
  race->timer.expires_after(limit);
  asio::co_spawn(race->strand, deliver(race, std::move(operation)),
                 asio::bind_cancellation_slot(race->cancel.slot(),
                                              asio::bind_executor(race->strand, [race](std::exception_ptr e) {
                                                if (!e || race->result || race->failure) return;
                                                race->failure = e;
                                                race->timer.cancel();
                                              })));
  co_return co_await asio::co_spawn(race->strand, first_of(race), asio::use_awaitable);
}

}  // namespace detail

// Runs `operation` for at most `limit`; after that the command fails with Device(Timeout) and
// the operation is abandoned. The operation may outlive this call, so it must own everything it
// uses (take its arguments by value).
template <typename T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> operation,
                                        std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<detail::Race<T>>(strand);
  co_return co_await detail::race_against(race, std::move(operation), limit);
}

// The same for an operation whose later part has no limit: `make` receives a function that stops
// the clock, and returns the operation. Once that function is called, the operation runs to its
// end however long it takes.
template <typename T, typename Make>
asio::awaitable<Result<T>> with_timeout_until_stopped(Make make, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<detail::Race<T>>(strand);
  std::function<void()> stop = [race] {
    asio::dispatch(race->strand, [race] {
      race->stopped = true;
      race->timer.expires_at(std::chrono::steady_clock::time_point::max());
    });
  };
  co_return co_await detail::race_against(race, make(std::move(stop)), limit);
}

}  // namespace trovia::cli
