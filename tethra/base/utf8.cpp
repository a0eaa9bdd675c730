#include "tethra/base/utf8.hpp"

#include <cstdint>
#include <optional>

namespace tethra::bytes {

namespace {

// How many continuation bytes the lead byte announces, and the range the first of them must lie
// in so that the sequence is neither overlong, a surrogate nor above U+10FFFF (Unicode table 3-7).
struct LeadByte {
  int continuations;
  std::uint8_t low;
  std::uint8_t high;
};

std::optional<LeadByte> lead_byte(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return LeadByte{1, 0x80, 0xBF};
  if (b == 0xE0) return LeadByte{2, 0xA0, 0xBF};
  if (b == 0xED) return LeadByte{2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return LeadByte{2, 0x80, 0xBF};
  if (b == 0xF0) return LeadByte{3, 0x90, 0xBF};
  if (b == 0xF4) return LeadByte{3, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return LeadByte{3, 0x80, 0xBF};
  return std::nullopt;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (text.size() - pos < length) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!next_code_point(text, pos)) return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Text with every ill-formed part replaced by one U+FFFD per maximal invalid subpart, the
// Unicode-recommended practice that common lossy decoders follow.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const auto lead = lead_byte(b);
    if (!lead) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    for (int k = 0; k < lead->continuations && end < bytes.size(); ++k, ++end) {
      const std::uint8_t low = k == 0 ? lead->low : 0x80;
      const std::uint8_t high = k == 0 ? lead->high : 0xBF;
      if (bytes[end] < low || bytes[end] > high) break;
    }
    if (end - i == static_cast<std::size_t>(lead->continuations) + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = end;
  }
  return out;
}

}  // namespace tethra::bytes
