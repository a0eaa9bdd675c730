#include "cli/keys.hpp"

#include <array>
#include <cmath>

namespace trovia::cli {
namespace {

constexpr char escape = '\x1b';
constexpr char ctrl_c = '\x03';

constexpr std::array<double, 4> speed_words{1.4, 3.0, 5.5, 13.9};

std::optional<Key> arrow(char final_byte) {
  switch (final_byte) {
    case 'A': return Key::North;
    case 'B': return Key::South;
    case 'C': return Key::East;
    case 'D': return Key::West;
    default: return std::nullopt;
  }
}

std::optional<Key> plain(char c) {
  switch (c) {
    case 'w': case 'W': return Key::North;
    case 's': case 'S': return Key::South;
    case 'd': case 'D': return Key::East;
    case 'a': case 'A': return Key::West;
    case ' ': return Key::Stop;
    case '+': case '=': return Key::Faster;
    case '-': case '_': return Key::Slower;
    case 'c': case 'C': return Key::Clear;
    case 'q': case 'Q': case ctrl_c: return Key::Quit;
    default: return std::nullopt;
  }
}

double heading_of(Key direction) {
  switch (direction) {
    case Key::North: return 0;
    case Key::East: return 90;
    case Key::South: return 180;
    case Key::West: return 270;
    default: return 0;
  }
}

bool opposite(Key a, Key b) {
  return std::fabs(std::fabs(heading_of(a) - heading_of(b)) - 180.0) < 1e-9;
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<Key> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const char c = pending_[i];
    if (c != escape) {
      if (auto key = plain(c)) keys.push_back(*key);
      ++i;
      continue;
    }
    // A sequence: ESC, then '[' or 'O', parameters, one final byte from '@' to '~'.
    if (i + 1 >= pending_.size()) break;
    const char introducer = pending_[i + 1];
    if (introducer != '[' && introducer != 'O') {
      ++i;  // a lone ESC (the Escape key): nothing
      continue;
    }
    std::size_t end = i + 2;
    while (end < pending_.size() && !(pending_[end] >= '@' && pending_[end] <= '~')) ++end;
    if (end >= pending_.size()) break;
    if (auto key = arrow(pending_[end])) keys.push_back(*key);
    i = end + 1;
  }
  pending_.erase(0, i);
  // A runaway sequence that never ends is dropped rather than kept growing.
  if (pending_.size() > 32) pending_.clear();
  return keys;
}

double Steering::press(Key direction, Clock::time_point at) {
  const bool combine = last_ && *last_ != direction && !opposite(*last_, direction) && at - last_at_ <= together;
  double heading = heading_of(direction);
  if (combine) {
    const double a = heading_of(*last_);
    // The two headings are 90 degrees apart; the one between them is on the shorter side.
    heading = std::fabs(a - heading) > 180.0 ? std::fmod((a + heading + 360.0) / 2.0, 360.0) : (a + heading) / 2.0;
  }
  last_ = direction;
  last_at_ = at;
  return heading;
}

double faster(double speed) {
  for (double word : speed_words) {
    if (word > speed + 1e-9) return word;
  }
  return speed;
}

double slower(double speed) {
  for (auto it = speed_words.rbegin(); it != speed_words.rend(); ++it) {
    if (*it < speed - 1e-9) return *it;
  }
  return speed;
}

std::string_view compass(double heading) {
  static constexpr std::array<std::string_view, 8> points{"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
  const double turned = std::fmod(std::fmod(heading, 360.0) + 360.0 + 22.5, 360.0);
  return points[static_cast<std::size_t>(turned / 45.0) % points.size()];
}

}  // namespace trovia::cli
