#include "core/progress_line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace trovia {

std::string progress_text(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return fmt::format("{}: {} bytes", label, done);
  // A body longer than announced must not draw more than 100%.
  const auto percent = *total == 0 || done >= *total
                           ? 100
                           : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / *total);
  return fmt::format("{}: {} of {} bytes ({}%)", label, done, *total, percent);
}

ProgressLine::ProgressLine(std::string label) : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!enabled_) return;
  show(progress_text(label_, done, total));
}

void ProgressLine::show(std::string_view shown) {
  if (!enabled_) return;
  const std::string text(shown);
  // Carriage return, the new text, then clear whatever a longer former text left on the right.
  std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressLine::finish() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace trovia
