/*
 * Draws a status line when a timer runs out and erases it when the object is destroyed. The
 * handler holds its own reference to State, so the mutex and the flags outlive the object if the
 * handler runs late.
 */
#include "core/wait_notice.hpp"

#include "core/progress_line.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

namespace trovia {

// The timer's handler may run on another worker thread than the one that ends the wait.
struct WaitNotice::State {
  std::mutex mutex;
  std::string text;
  bool ended = false;
  bool drawn = false;
};

WaitNotice::WaitNotice(const asio::any_io_executor& executor, std::string text,
                       std::chrono::steady_clock::duration after) {
  // state_ stays null here, which tells the destructor that there is no timer to cancel.
  if (::isatty(STDERR_FILENO) != 1) return;
  state_ = std::make_shared<State>();
  state_->text = std::move(text);
  timer_.emplace(executor, after);
  timer_->async_wait([state = state_](std::error_code ec) {
    if (ec) return;
    std::lock_guard lock(state->mutex);
    if (state->ended) return;
    draw_status_line(state->text);
    state->drawn = true;
  });
}

WaitNotice::~WaitNotice() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Cancelling cannot recall a handler that is already queued; this flag makes such a handler
    // return without drawing.
    state_->ended = true;
    if (state_->drawn) clear_status_line();
  }
  timer_->cancel();
}

}  // namespace trovia
