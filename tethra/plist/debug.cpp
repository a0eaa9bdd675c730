// A rendering for debug logs: one entry per line, two spaces per level, strings quoted with
// control and non-UTF-8 bytes escaped so that a log line never carries raw terminal codes.
#include <cstdio>
#include <string>
#include <variant>

#include "tethra/base/utf8.hpp"
#include "tethra/plist/detail.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {

namespace {

// Long data is cut: logs need its size and a recognisable start, not all of it.
constexpr std::size_t data_bytes_shown = 32;

// Two lowercase digits without a prefix: 0x1B gives 1b.
void append_hex_byte(std::string& out, std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_code_point moves `pos`, so the start is kept to find the character's bytes again. The
    // loop relies on `pos` moving forward even when decoding fails.
    const std::size_t start = pos;
    const auto c = bytes::next_code_point(text, pos);
    if (!c) {
      out += "\\x";
      append_hex_byte(out, static_cast<std::uint8_t>(text[start]));
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The control characters left over, and DEL. They fit one byte, so the cast loses nothing:
        // escape becomes \x1b.
        if (*c < 0x20 || *c == 0x7F) {
          out += "\\x";
          append_hex_byte(out, static_cast<std::uint8_t>(*c));
        } else {
          // Copies the character's original bytes, so valid UTF-8 passes through unchanged.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

// Appends to one string while walking the value. write_value picks the overload for the stored
// type, and the container overloads call it again one level deeper.
class DebugWriter {
 public:
  explicit DebugWriter(bool one_line) : one_line_(one_line) {}

  // Moves the text out, so it is callable only on an rvalue, and a writer renders one value.
  std::string render(const Value& v) && {
    write_value(v, 0);
    return std::move(out_);
  }

 private:
  void indent(int level) {
    if (!one_line_) out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }
  // Before each entry: what separates it from the bracket or the entry before.
  void open_entry(bool first, int level) {
    if (one_line_) {
      if (!first) out_ += ", ";
      return;
    }
    out_ += first ? "\n" : ",\n";
    indent(level);
  }
  void close_container(int level) {
    if (!one_line_) {
      // Across lines the last entry gets a comma too, and the bracket stands at the container's
      // own level. On one line neither is added: [1, 2]. Empty containers return before reaching
      // this.
      out_ += ",\n";
      indent(level);
    }
  }

  void write_value(const Value& v, int level) {
    std::visit([&](const auto& x) { write(x, level); }, v.storage());
  }

  void write(bool b, int) { out_ += b ? "true" : "false"; }
  void write(const Integer& i, int) {
    // Only a negative integer is read through as_signed(); the rest, including values above
    // INT64_MAX, go through bits().
    out_ += i.is_negative() ? std::to_string(*i.as_signed()) : std::to_string(i.bits());
  }
  void write(double d, int) { out_ += detail::format_real(d); }
  void write(const std::string& s, int) { append_quoted(out_, s); }
  void write(const Date& d, int) {
    const auto text = detail::format_date(d.seconds);
    out_ += "date(";
    // A date that format_date cannot express is shown as its raw seconds.
    out_ += text ? *text : detail::format_real(d.seconds) + " s from 2001";
    out_ += ')';
  }
  void write(const Uid& u, int) { out_ += "uid(" + std::to_string(u.value) + ")"; }

  void write(const Data& data, int) {
    out_ += "data(" + std::to_string(data.size()) + " bytes";
    if (!data.empty()) out_ += ": ";
    // For 40 bytes this prints the first 32 as 64 digits; the dots then mark the cut, while the
    // size given is still 40.
    for (std::size_t i = 0; i < data.size() && i < data_bytes_shown; ++i) append_hex_byte(out_, data[i]);
    if (data.size() > data_bytes_shown) out_ += "...";
    out_ += ')';
  }

  void write(const Array& array, int level) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Value& v : array) {
      open_entry(first, level + 1);
      first = false;
      write_value(v, level + 1);
    }
    close_container(level);
    out_ += ']';
  }

  void write(const Dictionary& dict, int level) {
    if (dict.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, v] : dict) {
      open_entry(first, level + 1);
      first = false;
      // Keys are escaped just like string values, as they can hold the same control bytes.
      append_quoted(out_, key);
      out_ += ": ";
      write_value(v, level + 1);
    }
    close_container(level);
    out_ += '}';
  }

  bool one_line_;
  std::string out_;
};

}  // namespace

std::string to_debug_string(const Value& value) { return DebugWriter(false).render(value); }

// For a log message that must stay on one line: line breaks inside strings are escaped, and
// entries are separated by a comma and a space.
std::string to_debug_line(const Value& value) { return DebugWriter(true).render(value); }

}  // namespace tethra::plist
