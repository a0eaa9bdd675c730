#pragma once
// A one-line progress indication for a person, drawn through the caller's reporter and taken
// away when done. A reporter without a status line (no terminal) is shown nothing, so that what
// scripts read stays exactly the tool's messages.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/reporter.hpp"

namespace trovia {

// "Downloading Image.dmg: 1.0 of 4.2 MB (25%), 2.1 MB/s, 2 s left"; the rate and the time left
// once a rate is known, the total and the share once the total is.
std::string progress_text(std::string_view step, std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<double> bytes_per_second);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `step` says what is under way: "Downloading Image.dmg", "Uploading the image".
  ProgressLine(std::string step, Reporter reporter);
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
  Reporter reporter_;
  bool drawn_ = false;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> first_;
  Clock::time_point last_draw_{};
};

}  // namespace trovia
