#pragma once
// A line that tells a person what the tool is waiting for, drawn through the reporter only once the
// wait has gone on for a while and erased as soon as it ends. A reporter without a status line is
// shown nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "core/reporter.hpp"

namespace trovia {

class WaitNotice {
 public:
  WaitNotice(const asio::any_io_executor& executor, std::string text, std::chrono::steady_clock::duration after,
             Reporter reporter);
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
