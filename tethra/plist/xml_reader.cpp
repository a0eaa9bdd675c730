// Apple's XML property lists, read through pugixml's DOM. pugixml neither fetches the document
// type nor expands entities of its own, so a document can only be as large as its bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "tethra/base/base64.hpp"
#include "tethra/base/real_text.hpp"
#include "tethra/base/utf8.hpp"
#include "tethra/plist/detail.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {

namespace {

// The result converts to a ParseResult of whatever type the caller returns.
std::unexpected<ParseError> fail(std::string reason) { return std::unexpected(ParseError{std::move(reason)}); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for empty text too. Indentation between elements arrives as text nodes because parse_xml
// keeps white space, so the container readers use this to tell it from stray text.
bool is_blank(std::string_view text) {
  for (char c : text)
    if (!is_xml_space(c)) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

std::string element_name(const pugi::xml_node& node) { return "<" + std::string(node.name()) + ">"; }

// The character data of a scalar element; comments between pieces are dropped by pugixml.
ParseResult<std::string> text_of(const pugi::xml_node& node) {
  // Pieces are joined in document order, CDATA sections included; an element without children
  // gives an empty string.
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element)
      return fail("unexpected element " + element_name(child) + " inside " + element_name(node));
    if (is_text(child)) text += child.value();
  }
  return text;
}

ParseResult<Integer> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return fail("<integer> is not a number");
  if (ec == std::errc::result_out_of_range) return fail("<integer> outside the 64-bit range");
  if (!negative || magnitude == 0) return Integer::from_unsigned(magnitude);
  constexpr std::uint64_t most_negative_magnitude = std::uint64_t{1} << 63;
  if (magnitude > most_negative_magnitude) return fail("<integer> outside the 64-bit range");
  return Integer::from_signed(static_cast<std::int64_t>(0 - magnitude));
}

ParseResult<double> parse_real(std::string_view text) {
  text = trim(text);
  // The reading takes "-" but not "+"; Apple writes "+infinity".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  // A real beyond a double is refused rather than rounded: no writer of a property list puts one.
  const auto real = parse_real_text(text);
  if (!real || real->out_of_range) return fail("<real> is not a number");
  return real->value;
}

// "YYYY-MM-DDTHH:MM:SSZ"; like Python's reader, trailing fields may be left out ("2024-05Z").
ParseResult<Date> parse_date(std::string_view text) {
  text = trim(text);
  std::size_t pos = 0;
  // Takes exactly `count` ASCII digits. The field and `pos` change only on success, and `pos` must
  // not be past the end on entry, or the unsigned subtraction would wrap.
  const auto digits = [&](std::size_t count, auto& field) {
    if (text.size() - pos < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    field = value;
    pos += count;
    return true;
  };
  const auto separator_then = [&](char separator, std::size_t count, auto& field) {
    // A missing separator leaves `pos` where it is, so the chain of fields stops there and the
    // final check decides whether a "Z" follows.
    if (pos >= text.size() || text[pos] != separator) return false;
    ++pos;
    if (!digits(count, field)) {
      pos = text.size() + 1;  // malformed: make the final check fail
      return false;
    }
    return true;
  };
  // Fields left out keep their defaults, so "2024-05Z" means midnight on May 1.
  detail::CivilTime t;
  if (!digits(4, t.year)) return fail("<date> is not an ISO 8601 date");
  (void)(separator_then('-', 2, t.month) && separator_then('-', 2, t.day) && separator_then('T', 2, t.hour) &&
      separator_then(':', 2, t.minute) && separator_then(':', 2, t.second));
  // Exactly one character, the "Z", may remain. In "2024-05Z" `pos` is 7 of 8 and passes; in
  // "2024-5Z" it was set to 8 of 7 and fails before text[pos] is read. Four digits were read, so
  // size() - 1 cannot wrap.
  if (pos != text.size() - 1 || text[pos] != 'Z') return fail("<date> is not an ISO 8601 date");
  const auto seconds = detail::seconds_from_civil(t);
  if (!seconds) return fail("<date> field out of range");
  return Date{static_cast<double>(*seconds)};
}

// Standard base64 with padding; writers break it into lines, so white space is skipped.
ParseResult<Data> parse_base64(std::string_view text) {
  auto data = bytes::base64_decode(text);
  if (!data) return fail("<data> " + std::string(data.error()));
  return std::move(*data);
}

// Turns the DOM into values by recursive descent: read_document finds the root, read_value
// dispatches on the element name, and read_array and read_dict call it again for their children.
// The first error is passed straight up and partial results are dropped. The reader holds no
// state; depth travels as an argument.
class XmlReader {
 public:
  ParseResult<Value> read_document(const pugi::xml_document& doc) {
    std::optional<pugi::xml_node> root;
    for (const pugi::xml_node& node : doc.children()) {
      if (is_text(node) && !is_blank(node.value())) return fail("text outside the root element");
      if (node.type() != pugi::node_element) continue;
      if (root) return fail("more than one root element");
      root = node;
    }
    if (!root) return fail("no root element");
    // The <plist> wrapper is optional: a document whose root is <dict> or <string> is read as that
    // value.
    if (std::strcmp(root->name(), "plist") != 0) return read_value(*root, 0);
    return read_plist(*root);
  }

 private:
  ParseResult<Value> read_plist(const pugi::xml_node& plist) {
    std::optional<pugi::xml_node> value;
    for (const pugi::xml_node& node : plist.children()) {
      if (is_text(node) && !is_blank(node.value())) return fail("text inside <plist>");
      if (node.type() != pugi::node_element) continue;
      if (value) return fail("more than one value inside <plist>");
      value = node;
    }
    if (!value) return fail("empty <plist>");
    return read_value(*value, 0);
  }

  // `depth` counts the containers around `node`.
  ParseResult<Value> read_value(const pugi::xml_node& node, int depth) {
    const std::string_view name = node.name();
    if (name == "dict") return read_dict(node, depth);
    if (name == "array") return read_array(node, depth);
    // Containers must be handled before this, since text_of refuses child elements.
    auto text = text_of(node);
    if (!text) return std::unexpected(text.error());
    if (name == "string") {
      if (!bytes::is_valid_utf8(*text)) return fail("<string> is not valid UTF-8");
      return Value(std::move(*text));
    }
    if (name == "integer") return parse_integer(*text);
    if (name == "real") return parse_real(*text);
    if (name == "true" || name == "false") {
      if (!is_blank(*text)) return fail(element_name(node) + " is not empty");
      return Value(name == "true");
    }
    if (name == "date") return parse_date(*text);
    if (name == "data") return parse_base64(*text);
    if (name == "key") return fail("<key> outside a dictionary");
    return fail("unknown element " + element_name(node));
  }

  ParseResult<Value> read_array(const pugi::xml_node& node, int depth) {
    // The outermost container has depth 0, so 128 nested containers pass and the next one fails.
    // This also bounds the recursion between read_value and the container readers.
    if (depth >= max_depth) return fail("nesting deeper than the limit");
    Array array;
    for (const pugi::xml_node& child : node.children()) {
      if (is_text(child) && !is_blank(child.value())) return fail("text inside <array>");
      if (child.type() != pugi::node_element) continue;
      auto value = read_value(child, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    return array;
  }

  ParseResult<Value> read_dict(const pugi::xml_node& node, int depth) {
    if (depth >= max_depth) return fail("nesting deeper than the limit");
    detail::DictionaryBuilder builder;
    // Holds the key still waiting for its value. Being optional, it tells an empty <key/> from no
    // key at all.
    std::optional<std::string> key;
    for (const pugi::xml_node& child : node.children()) {
      if (is_text(child) && !is_blank(child.value())) return fail("text inside <dict>");
      if (child.type() != pugi::node_element) continue;
      const bool is_key = std::strcmp(child.name(), "key") == 0;
      if (!key) {
        if (!is_key) return fail("<dict> value without a <key>");
        auto text = text_of(child);
        if (!text) return std::unexpected(text.error());
        if (!bytes::is_valid_utf8(*text)) return fail("<key> is not valid UTF-8");
        key = std::move(*text);
        continue;
      }
      if (is_key) return fail("<key> without a value");
      auto value = read_value(child, depth + 1);
      if (!value) return value;
      builder.add(std::move(*key), std::move(*value));
      // Moving from the string leaves the optional engaged; without the reset the next <key> would
      // be reported as lacking a value.
      key.reset();
    }
    if (key) return fail("<key> without a value");
    Dictionary dict = std::move(builder).finish();
    // Runs after repeated keys have been merged, so a dictionary that repeats only "CF$UID" counts
    // as a single entry.
    if (auto uid = as_uid(dict)) return *uid;
    return dict;
  }

  // Apple's keyed archives spell a UID in XML as a dictionary with the single key "CF$UID".
  static std::optional<Uid> as_uid(const Dictionary& dict) {
    // The size test comes first so that begin() is dereferenced only when an entry exists.
    if (dict.size() != 1 || dict.begin()->first != "CF$UID") return std::nullopt;
    const Integer* i = dict.begin()->second.as<Integer>();
    // With a negative number or another type as its value, the dictionary stays an ordinary
    // dictionary.
    if (i == nullptr || i->is_negative()) return std::nullopt;
    return Uid{i->bits()};
  }
};

}  // namespace

ParseResult<Value> parse_xml(std::span<const std::uint8_t> bytes) {
  // pugixml stops at a NUL byte, which would hide whatever follows it; Apple and Python write
  // UTF-8 only, where a NUL byte never belongs.
  if (std::ranges::find(bytes, std::uint8_t{0}) != bytes.end()) return fail("NUL byte in XML document");
  // Owns the nodes that the reader walks; the returned value holds its own copies and outlives it.
  pugi::xml_document doc;
  // Keep white space in text: "<string> </string>" is a string of one space.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  // Naming the encoding turns off pugixml's guessing from the first bytes.
  const pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  if (!result)
    return fail(std::string("malformed XML: ") + result.description() + " at offset " +
                std::to_string(result.offset));
  return XmlReader().read_document(doc);
}

}  // namespace tethra::plist
