#pragma once
// A line that tells a person at a terminal what the tool is waiting for, drawn only once the wait
// has gone on for a while and erased as soon as it ends. Without a terminal nothing is drawn.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace trovia {

class WaitNotice {
 public:
  WaitNotice(const asio::any_io_executor& executor, std::string text, std::chrono::steady_clock::duration after);
  // Ends the wait: the line is erased if it was drawn, and never drawn after this.
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace trovia
