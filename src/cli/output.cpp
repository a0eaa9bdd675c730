#include "cli/output.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "cli/escape.hpp"

namespace trovia::cli {
namespace {

void append_fixed6(std::string& out, double value) {
  std::array<char, 400> buffer;  // room for the longest fixed form of a double
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
  out.append(buffer.data(), ec == std::errc{} ? end : buffer.data());
}

}  // namespace

std::string format_phone(const Phone& phone) {
  std::string line = phone.udid;
  line += '\t';
  line += escape_controls(phone.name);
  line += '\t';
  line += connection_word(phone.connection);
  line += '\t';
  line += developer_mode_word(phone.developer_mode);
  line += '\n';
  return line;
}

std::string format_wander(double speed, std::span<const Point> route) {
  std::string out;
  out.reserve(32 + route.size() * 24);
  // The shortest text that reads back as the same number.
  std::array<char, 32> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), speed);
  out.append(buffer.data(), ec == std::errc{} ? end : buffer.data());
  out += '\n';
  for (const Point& p : route) {
    append_fixed6(out, p.latitude);
    out += ',';
    append_fixed6(out, p.longitude);
    out += '\n';
  }
  return out;
}

}  // namespace trovia::cli
