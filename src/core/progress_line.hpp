#pragma once
// A one-line progress indication for people at a terminal, redrawn in place on standard error and
// erased when done. When standard error is not a terminal nothing is drawn, so that what scripts
// read there stays exactly the tool's messages.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovia {

// The one line drawn in place on the terminal, shared by every indicator of the process. Whatever
// writes to the terminal next (a message, a log line, a failure's sentence) clears it first, so
// that nothing lands on the end of it.
void draw_status_line(std::string_view text);
void clear_status_line();
// Clears the line for good: the command's answer follows, and work abandoned at the time limit
// may still report progress from another thread.
void close_status_line();

// "Downloading Image.dmg: 1.0 of 4.2 MB (25%), 2.1 MB/s, 2 s left"; the rate and the time left
// once a rate is known, the total and the share once the total is.
std::string progress_text(std::string_view step, std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<double> bytes_per_second);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `step` says what is under way: "Downloading Image.dmg", "Uploading the image".
  explicit ProgressLine(std::string step);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The rate counts from the first update, so bytes a resumed download already had do not count.
  void update(std::uint64_t done, std::optional<std::uint64_t> total);
  // Draws this text instead of a byte count.
  void show(std::string_view text);
  // Erases the line; the destructor does it too.
  void finish();

 private:
  std::string step_;
  bool enabled_;
  bool drawn_ = false;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> first_;
  Clock::time_point last_draw_{};
};

}  // namespace trovia
