#include "core/progress_line.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace trovia {
namespace {

// A rate over less time than this says little, and redrawing faster than this only flickers.
constexpr auto settle_time = std::chrono::milliseconds(500);
constexpr auto redraw_interval = std::chrono::milliseconds(100);

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e6); }

// Rounds up before splitting, so 59.2 seconds reads "1 min 0 s left" and not "60 s left".
std::string time_left(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
  if (whole < 60) return fmt::format("{} s left", whole);
  return fmt::format("{} min {} s left", whole / 60, whole % 60);
}

}  // namespace

std::string progress_text(std::string_view step, std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<double> bytes_per_second) {
  std::string text;
  if (!total) {
    text = fmt::format("{}: {} MB", step, megabytes(done));
  } else {
    // A body longer than announced must not draw more than 100%.
    const auto percent = *total == 0 || done >= *total
                             ? 100
                             : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / *total);
    text = fmt::format("{}: {} of {} MB ({}%)", step, megabytes(done), megabytes(*total), percent);
  }
  // The negated comparison also turns away a rate that is not a number, so the division below has
  // a positive divisor.
  if (!bytes_per_second || !(*bytes_per_second > 0)) return text;
  text += fmt::format(", {} MB/s", fmt::format("{:.1f}", *bytes_per_second / 1e6));
  // With 1.0 of 4.2 MB done at 2.1 MB/s, 3.2 / 2.1 is about 1.5, shown as "2 s left". The check on
  // `done` keeps the unsigned subtraction from wrapping.
  if (total && done < *total) text += ", " + time_left(static_cast<double>(*total - done) / *bytes_per_second);
  return text;
}

ProgressLine::ProgressLine(std::string step, Reporter reporter) : step_(std::move(step)), reporter_(std::move(reporter)) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!reporter_.status) return;
  const auto now = Clock::now();
  if (!first_) first_.emplace(now, done);
  const bool last = total && done >= *total;
  if (drawn_ && !last && now - last_draw_ < redraw_interval) return;
  std::optional<double> rate;
  const auto elapsed = now - first_->first;
  if (elapsed >= settle_time && done >= first_->second) {
    rate = static_cast<double>(done - first_->second) / std::chrono::duration<double>(elapsed).count();
  }
  show(progress_text(step_, done, total, rate));
}

void ProgressLine::show(std::string_view shown) {
  if (!reporter_.status) return;
  reporter_.status(shown);
  drawn_ = true;
  last_draw_ = Clock::now();
}

void ProgressLine::finish() {
  if (!drawn_) return;
  reporter_.status({});
  drawn_ = false;
}

}  // namespace trovia
