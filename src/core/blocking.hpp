#pragma once
// File work runs off the runtime's workers, so that a slow disk never stalls the tunnel's packet
// loop or a time limit.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace trovia {

asio::thread_pool& blocking_pool();

// Runs `work`, which returns a Result, on the blocking pool and resumes on the caller's executor
// with that result.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
  try {
    co_return co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(Error::message("background task failed"));
  }
}

}  // namespace trovia
