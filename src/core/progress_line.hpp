#pragma once
// A one-line progress indication for people at a terminal, redrawn in place on standard error and
// erased when done. When standard error is not a terminal nothing is drawn, so that what scripts
// read there stays exactly the tool's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovia {

// "Image.dmg: 1048576 of 4194304 bytes (25%)"; without a known total, the bytes alone.
std::string progress_text(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total);

class ProgressLine {
 public:
  explicit ProgressLine(std::string label);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(std::uint64_t done, std::optional<std::uint64_t> total);
  // Draws this text instead of a byte count.
  void show(std::string_view text);
  // Erases the line; the destructor does it too.
  void finish();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace trovia
