#pragma once
// Runs a coroutine to completion on a test's io_context and hands back its result.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tethra::test {

template <typename T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  io.restart();
  // A bound instead of run(): a stream waiting for bytes that never come would hang the suite.
  io.run_for(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::logic_error("coroutine did not finish: it waits for something that never comes");
  return std::move(*result);
}

inline void run_coroutine(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  // A bound instead of run(): a stream waiting for bytes that never come would hang the suite.
  io.run_for(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("coroutine did not finish: it waits for something that never comes");
}

}  // namespace tethra::test
