// Apple's XML property-list format as Apple's and Python's writers lay it out: the root element
// on its own line, one tab per nesting level, base64 lines as wide as the indentation allows.
#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tethra/base/base64.hpp"
#include "tethra/base/utf8.hpp"
#include "tethra/plist/detail.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {

namespace {

constexpr std::string_view header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view footer = "</plist>\n";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

class XmlWriter {
 public:
  // Strict: the first problem is kept and the document is abandoned. Lenient: problems are
  // repaired in place so that the document stays well-formed.
  explicit XmlWriter(bool strict) : strict_(strict) {}

  std::expected<std::string, WriteError> write(const Value& root) && {
    out_ += header;
    write_value(root, 0);
    if (strict_ && error_) return std::unexpected(std::move(*error_));
    out_ += footer;
    return std::move(out_);
  }

 private:
  void fail(WriteError::Kind kind, std::string reason) {
    if (!error_) error_ = WriteError{kind, std::move(reason)};
  }

  void indent(int level) { out_.append(static_cast<std::size_t>(level), '\t'); }

  void line(int level, std::string_view text) {
    indent(level);
    out_ += text;
    out_ += '\n';
  }

  void simple_element(int level, std::string_view name, std::string_view text) {
    indent(level);
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += text;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  void text_element(int level, std::string_view name, std::string_view text) {
    indent(level);
    out_ += '<';
    out_ += name;
    out_ += '>';
    append_escaped(text, name);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  // XML escapes only what would end the text early; a carriage return is written as a
  // character reference because readers turn a literal one into a line feed.
  void append_escaped(std::string_view text, std::string_view element) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const auto c = bytes::next_code_point(text, pos);
      if (!c) {
        fail(WriteError::Kind::InvalidUtf8, "<" + std::string(element) + "> text is not valid UTF-8");
        out_ += replacement_character;
        continue;
      }
      if (!detail::is_xml_char(*c)) {
        fail(WriteError::Kind::Unrepresentable,
             "<" + std::string(element) + "> text holds a character that XML cannot carry");
        out_ += replacement_character;
        continue;
      }
      switch (*c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        default: out_.append(text.substr(start, pos - start));
      }
    }
  }

  void write_value(const Value& value, int level) {
    std::visit([&](const auto& v) { write(v, level); }, value.storage());
  }

  void write(bool b, int level) { line(level, b ? "<true/>" : "<false/>"); }

  void write(const Integer& i, int level) {
    const std::string text = i.is_negative() ? std::to_string(*i.as_signed()) : std::to_string(i.bits());
    simple_element(level, "integer", text);
  }

  void write(double d, int level) { simple_element(level, "real", detail::format_real(d)); }

  void write(const std::string& s, int level) { text_element(level, "string", s); }

  void write(const Data& data, int level) {
    line(level, "<data>");
    // Lines narrow as the indentation grows, as if a tab were eight columns wide.
    const int width = std::max(16, 76 - 8 * level);
    const std::size_t bytes_per_line = static_cast<std::size_t>(width / 4 * 3);
    for (std::size_t start = 0; start < data.size(); start += bytes_per_line) {
      indent(level);
      bytes::append_base64(out_, std::span(data).subspan(start, std::min(bytes_per_line, data.size() - start)));
      out_ += '\n';
    }
    line(level, "</data>");
  }

  void write(const Date& date, int level) {
    auto text = detail::format_date(date.seconds);
    if (!text) {
      fail(WriteError::Kind::Unrepresentable, "date outside the years 1 to 9999");
      text = detail::format_date(clamp_date(date.seconds));
    }
    simple_element(level, "date", *text);
  }

  static double clamp_date(double seconds) {
    if (seconds != seconds) return 0;
    return std::clamp(seconds, static_cast<double>(detail::earliest_date_seconds),
                      static_cast<double>(detail::latest_date_seconds));
  }

  // Apple's keyed archives spell a UID in XML as a one-entry dictionary.
  void write(const Uid& uid, int level) {
    line(level, "<dict>");
    simple_element(level + 1, "key", "CF$UID");
    simple_element(level + 1, "integer", std::to_string(uid.value));
    line(level, "</dict>");
  }

  void write(const Array& array, int level) {
    if (array.empty()) return line(level, "<array/>");
    line(level, "<array>");
    for (const Value& v : array) write_value(v, level + 1);
    line(level, "</array>");
  }

  void write(const Dictionary& dict, int level) {
    if (dict.empty()) return line(level, "<dict/>");
    line(level, "<dict>");
    for (const auto& [key, v] : dict) {
      text_element(level + 1, "key", key);
      write_value(v, level + 1);
    }
    line(level, "</dict>");
  }

  bool strict_;
  std::string out_;
  std::optional<WriteError> error_;
};

}  // namespace

std::expected<std::string, WriteError> to_xml_checked(const Value& value) { return XmlWriter(true).write(value); }

std::string to_xml(const Value& value) { return *XmlWriter(false).write(value); }

}  // namespace tethra::plist
