#include "cli/serve/lanes.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tethra/base/continuation.hpp"

namespace trovia::cli::serve {

struct Lanes::Lane {
  // One thread runs it, so Asio may skip what guards a loop that several threads share.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(context);
};

Lanes::Lanes(std::size_t limit, std::size_t per_lane)
    : limit_(std::max<std::size_t>(1, limit)), per_lane_(std::max<std::size_t>(1, per_lane)) {}

asio::any_io_executor Lanes::next() {
  const std::size_t index = (turn_++ / per_lane_) % limit_;
  if (index == lanes_.size()) {
    auto lane = std::make_shared<Lane>();
    // The thread keeps its lane and runs until the process ends: a session may still be settling
    // its last exchange when serve returns, and the process then ends without destroying anything.
    std::thread([lane] { lane->context.run(); }).detach();
    lanes_.push_back(std::move(lane));
  }
  // A hand-off within the lane (a strand, a wake-up) runs on its thread as soon as the current
  // handler returns.
  return tethra::continuing(lanes_[index]->context.get_executor());
}

std::size_t Lanes::processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace trovia::cli::serve
