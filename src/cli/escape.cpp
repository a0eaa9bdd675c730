#include "cli/escape.hpp"

#include <cstdint>

#include "tethra/base/utf8.hpp"

namespace trovia::cli {

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto escape_byte = [](std::string& out, std::uint32_t value) {
    out += "\\x";
    out += hex[value >> 4];
    out += hex[value & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto c = tethra::bytes::next_code_point(text, pos);
    if (!c) {
      escape_byte(out, static_cast<std::uint8_t>(text[at]));
    } else if (*c == '\t') {
      out += "\\t";
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      escape_byte(out, *c);
    } else {
      out.append(text, at, pos - at);
    }
  }
  return out;
}

}  // namespace trovia::cli
