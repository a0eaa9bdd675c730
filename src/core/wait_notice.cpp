#include "core/wait_notice.hpp"

#include <mutex>
#include <utility>

namespace trovia {

// The timer's handler may run on another worker thread than the one that ends the wait.
struct WaitNotice::State {
  std::mutex mutex;
  std::string text;
  Reporter reporter;
  bool ended = false;
  bool drawn = false;
};

WaitNotice::WaitNotice(const asio::any_io_executor& executor, std::string text,
                       std::chrono::steady_clock::duration after, Reporter reporter) {
  if (!reporter.status) return;
  state_ = std::make_shared<State>();
  state_->text = std::move(text);
  state_->reporter = std::move(reporter);
  timer_.emplace(executor, after);
  timer_->async_wait([state = state_](std::error_code ec) {
    if (ec) return;
    std::lock_guard lock(state->mutex);
    if (state->ended) return;
    state->reporter.status(state->text);
    state->drawn = true;
  });
}

WaitNotice::~WaitNotice() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    if (state_->drawn) state_->reporter.status({});
  }
  timer_->cancel();
}

}  // namespace trovia
