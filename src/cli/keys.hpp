#pragma once
// The joystick's keys: bytes from a terminal in raw mode turned into what the user asked for, and
// the heading that arrow keys pressed in turn give.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovia::cli {

enum class Key { North, South, East, West, Stop, Faster, Slower, Clear, Quit };

// Arrow keys arrive as "ESC [ A" (or "ESC O A" in a terminal's application mode), possibly split
// across reads; WASD in either case; space stops, + and - change the speed, c clears, q and Ctrl-C
// quit. Anything else is skipped.
class KeyDecoder {
 public:
  std::vector<Key> feed(std::string_view bytes);

 private:
  std::string pending_;
};

// Two direction keys pressed in turn, within `together` of each other and not opposite, steer
// between them (north then east: north-east); otherwise a key steers its own way.
class Steering {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto together = std::chrono::milliseconds(400);

  // Degrees clockwise from north.
  double press(Key direction, Clock::time_point at);

 private:
  std::optional<Key> last_;
  Clock::time_point last_at_{};
};

// The next speed word up or down from `speed` (walk 1.4, run 3.0, cycle 5.5, drive 13.9 m/s); a
// speed beyond the last word stays where it is.
double faster(double speed);
double slower(double speed);

// "N", "NE", ... for a heading in degrees.
std::string_view compass(double heading);

}  // namespace trovia::cli
