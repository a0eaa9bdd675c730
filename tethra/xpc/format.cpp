#include "tethra/xpc/format.hpp"

#include <algorithm>
#include <bit>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "tethra/base/endian.hpp"
#include "tethra/base/utf8.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/detail.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/base/uuid.hpp"
#include "tethra/xpc/error.hpp"

namespace tethra::xpc {

namespace {

constexpr auto& logger = log::module<"tethra::xpc">;

// Seconds from 1970-01-01 to 2001-01-01, the reference date of property-list dates.
constexpr std::int64_t plist_epoch_offset_seconds = 978307200;
constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;

// The end of the bytes in the middle of a field reads like a short stream: an I/O error with the
// text such a stream gives.
class EndOfDataCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tethra::xpc"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

// The category is static because std::error_code keeps only a pointer to it, which must stay valid
// as long as the error does. The code is 1 because a zero std::error_code tests as success.
TethraError end_of_data() {
  static const EndOfDataCategory category;
  return TethraError::socket(std::error_code(1, category));
}

TethraError xpc_error(XpcErrorKind kind, std::uint64_t value = 0) { return to_error(XpcError{kind, value, {}}); }

// The type's number in the XPC numbering, which the wire carries shifted left by 12 bits.
constexpr std::uint32_t type_number(std::uint32_t code) { return std::rotr(code, 12); }
// Rotating instead of shifting keeps stray low bits: 0x0000F000 becomes 0xF, a dictionary, while
// 0x0000F001 becomes 0x0010000F and matches no type. A plain shift would accept both.
constexpr std::uint32_t type_number(XPCType type) { return type_number(static_cast<std::uint32_t>(type)); }

// The outer modulo turns a would-be padding of 4 into 0: length 5 gives 3, length 8 gives 0.
constexpr std::size_t padding_after(std::size_t length) { return (4 - length % 4) % 4; }

// ---------------------------------------------------------------------------------------------
// Encoding

class Encoder {
 public:
  std::vector<std::uint8_t> out;

  // Containers come back here for each child, so every nested value carries its own type code.
  void object(const XPCObject& o) {
    bytes::append_le(out, static_cast<std::uint32_t>(o.type()));
    std::visit([&](const auto& v) { payload(v); }, o.storage());
  }

 private:
  void u32(std::uint32_t v) { bytes::append_le(out, v); }
  void u64(std::uint64_t v) { bytes::append_le(out, v); }
  void pad() { out.resize(out.size() + padding_after(out.size())); }

  // Text with its terminator, padded from the start of the text.
  void c_string(std::string_view text) {
    const std::size_t start = out.size();
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    out.resize(out.size() + padding_after(out.size() - start));
  }

  // Containers write their body length before the body; the length is filled in afterwards
  // instead of encoding each level into a buffer of its own and copying it up.
  template <typename Body>
  void counted_body(std::size_t count, Body&& body) {
    // Kept as an offset, not a pointer, because the body grows the buffer and may move it.
    const std::size_t length_at = out.size();
    u32(0);
    u32(static_cast<std::uint32_t>(count));
    body();
    // The length covers the count field but not itself, hence the 4. An empty array stores 4; an
    // array of one Null stores 8, for the count and one bare type code.
    bytes::store_le(out.data() + length_at, static_cast<std::uint32_t>(out.size() - length_at - 4));
  }

  void payload(const XPCNull&) {}
  // A boolean fills four bytes, with the value in the first, so what follows stays aligned.
  void payload(bool b) {
    out.push_back(b ? 1 : 0);
    out.insert(out.end(), 3, 0);
  }
  void payload(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void payload(std::uint64_t v) { u64(v); }
  void payload(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void payload(const XPCDate& d) { u64(d.nanoseconds); }
  // The length includes the terminator but not the padding: "abcd" writes 5, then four letters, a
  // zero and three bytes of padding.
  void payload(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    c_string(s);
  }
  // As with strings, the count leaves out the padding, but there is no terminator. Empty data is
  // just a zero count.
  void payload(const XPCData& d) {
    u32(static_cast<std::uint32_t>(d.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), d.begin(), d.end());
    out.resize(out.size() + padding_after(out.size() - start));
  }
  // Neither length nor padding: the size is fixed at 16, already a multiple of 4.
  void payload(const XPCUuid& u) { out.insert(out.end(), u.begin(), u.end()); }
  void payload(const XPCArray& a) {
    counted_body(a.size(), [&] {
      for (const XPCObject& o : a) object(o);
    });
  }
  // Keys are bare C strings without type code or length; the reader finds their end by the zero
  // byte. The count is of entries, not of keys and values separately.
  void payload(const XPCDictionary& d) {
    counted_body(d.size(), [&] {
      for (const auto& [key, value] : d) {
        c_string(key);
        object(value);
      }
    });
  }
  void payload(const XPCFileTransfer& f) {
    u64(f.msg_id);
    object(*f.data);
  }
};

// ---------------------------------------------------------------------------------------------
// Decoding

// The smallest encoded object is a bare type code; the smallest dictionary entry adds a key of
// one terminator padded to 4. Counts are judged against these before anything is reserved.
constexpr std::size_t min_object_size = 4;
// Four bytes for the shortest key plus four for the shortest value make 8.
constexpr std::size_t min_entry_size = 4 + min_object_size;

// A cursor over borrowed bytes: each reader consumes its field and leaves the position at the next
// one. The bytes must outlive the decoder, but the objects it returns own copies of what they
// hold.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The depth is the number of containers around this object. Only containers are checked against
  // the limit, so a scalar inside the deepest permitted container still decodes.
  Result<XPCObject> object(int depth) {
    auto code = u32();
    if (!code) return fail(code.error());
    switch (type_number(*code)) {
      case type_number(XPCType::Null): return XPCObject::null();
      case type_number(XPCType::Bool): return boolean();
      case type_number(XPCType::Int64): return fixed<std::int64_t>();
      case type_number(XPCType::UInt64): return fixed<std::uint64_t>();
      case type_number(XPCType::Double): return fixed<double>();
      case type_number(XPCType::Date): return fixed<XPCDate>();
      case type_number(XPCType::Data): return data();
      case type_number(XPCType::String): return string();
      case type_number(XPCType::Uuid): return uuid();
      case type_number(XPCType::Array): return nested(depth, &Decoder::array);
      case type_number(XPCType::Dictionary): return nested(depth, &Decoder::dictionary);
      case type_number(XPCType::FileTransfer): return nested(depth, &Decoder::file_transfer);
      // The error carries the raw code as read, not the rotated number.
      default: return fail(xpc_error(XpcErrorKind::UnknownXpcType, *code));
    }
  }

 private:
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Compares against what is left instead of adding to the position, so a huge length cannot
  // overflow. On failure the position stays where it was.
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return fail(end_of_data());
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Padding that the bytes end before is not missing data: nothing follows it.
  void skip_padding(std::size_t item_length) { pos_ += std::min(padding_after(item_length), remaining()); }

  Result<std::uint32_t> u32() {
    auto s = take(4);
    if (!s) return fail(s.error());
    return bytes::load_le<std::uint32_t>(s->data());
  }
  Result<std::uint64_t> u64() {
    auto s = take(8);
    if (!s) return fail(s.error());
    return bytes::load_le<std::uint64_t>(s->data());
  }

  // Any nonzero first byte reads as true; the other three are consumed and ignored.
  Result<XPCObject> boolean() {
    auto s = take(4);
    if (!s) return fail(s.error());
    return XPCObject::boolean((*s)[0] != 0);
  }

  // The four eight-byte types share one read and differ only in how the word is interpreted; the
  // last branch is the date.
  template <typename T>
  Result<XPCObject> fixed() {
    auto v = u64();
    if (!v) return fail(v.error());
    if constexpr (std::is_same_v<T, double>) return XPCObject::real(std::bit_cast<double>(*v));
    else if constexpr (std::is_same_v<T, std::int64_t>) return XPCObject::int64(static_cast<std::int64_t>(*v));
    else if constexpr (std::is_same_v<T, std::uint64_t>) return XPCObject::uint64(*v);
    else return XPCObject(XPCDate{*v});
  }

  Result<XPCObject> uuid() {
    auto s = take(16);
    if (!s) return fail(s.error());
    XPCUuid u{};
    std::copy(s->begin(), s->end(), u.begin());
    return XPCObject(u);
  }

  Result<XPCObject> data() {
    auto count = u32();
    if (!count) return fail(count.error());
    // The length is checked against the bytes present before anything is copied, so a false count
    // fails without a large allocation.
    auto s = take(*count);
    if (!s) return fail(s.error());
    skip_padding(*count);
    return XPCObject(XPCData(s->begin(), s->end()));
  }

  // The counted bytes must be the text and one terminator, with no zero byte inside.
  Result<XPCObject> string() {
    auto length = u32();
    if (!length) return fail(length.error());
    auto s = take(*length);
    if (!s) return fail(s.error());
    // A length of 0 fails here, since even empty text must bring its terminator and so announces
    // 1.
    auto text = c_string(*s);
    if (!text) return fail(text.error());
    skip_padding(*length);
    return XPCObject(std::move(*text));
  }

  // Bytes up to and including the first zero byte; a key that never ends is not a C string.
  Result<std::string> key() {
    const auto rest = bytes_.subspan(pos_);
    const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (zero == rest.end()) return fail(xpc_error(XpcErrorKind::InvalidCString));
    // The terminator counts towards the padding: the key "id" takes 3 bytes and skips 1, while
    // "abc" takes 4 and skips none.
    const std::size_t length = static_cast<std::size_t>(zero - rest.begin()) + 1;
    auto text = c_string(rest.first(length));
    if (!text) return fail(text.error());
    pos_ += length;
    skip_padding(length);
    return text;
  }

  static Result<std::string> c_string(std::span<const std::uint8_t> with_terminator) {
    // The empty test must come first, because back() on an empty span is undefined.
    if (with_terminator.empty() || with_terminator.back() != 0) return fail(xpc_error(XpcErrorKind::InvalidCString));
    const std::string_view text(reinterpret_cast<const char*>(with_terminator.data()), with_terminator.size() - 1);
    if (text.find('\0') != std::string_view::npos || !bytes::is_valid_utf8(text)) {
      return fail(xpc_error(XpcErrorKind::InvalidCString));
    }
    return std::string(text);
  }

  // The only place where depth grows. The test runs before the container's body is read, so 64
  // nested containers are accepted and the 65th is refused, whatever mix of arrays, dictionaries
  // and file transfers they are.
  Result<XPCObject> nested(int depth, Result<XPCObject> (Decoder::*read)(int)) {
    if (depth >= XPCObject::max_depth) {
      logger()->warn("XPC object nested deeper than {} levels", XPCObject::max_depth);
      return fail(xpc_error(XpcErrorKind::MalformedXpc));
    }
    return (this->*read)(depth + 1);
  }

  // The body length before the count is not needed to read what follows, and is not checked.
  Result<std::uint32_t> container_count(std::size_t min_element_size) {
    if (auto body_length = u32(); !body_length) return fail(body_length.error());
    auto count = u32();
    if (!count) return fail(count.error());
    // Bounds the reserve calls in the callers by the bytes really present. With 20 bytes left, at
    // most 2 dictionary entries of 8 bytes can follow, so a count of 3 fails at once.
    if (*count > remaining() / min_element_size) return fail(end_of_data());
    return count;
  }

  Result<XPCObject> array(int depth) {
    auto count = container_count(min_object_size);
    if (!count) return fail(count.error());
    XPCArray elements;
    elements.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto element = object(depth);
      if (!element) return fail(element.error());
      elements.push_back(std::move(*element));
    }
    return XPCObject(std::move(elements));
  }

  // A repeated key replaces the earlier value and keeps the earlier position; the index keeps
  // that linear in the number of entries.
  Result<XPCObject> dictionary(int depth) {
    auto count = container_count(min_entry_size);
    if (!count) return fail(count.error());
    std::vector<XPCDictionary::Entry> entries;
    entries.reserve(*count);
    std::unordered_map<std::string, std::size_t> index;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto k = key();
      if (!k) return fail(k.error());
      auto value = object(depth);
      if (!value) return fail(value.error());
      // The index copies the key, which leaves the original free to be moved into the entry. Keys
      // a, b, a with values 1, 2, 3 give a: 3, b: 2, so the entries stay unique as
      // from_unique_entries expects.
      auto [it, inserted] = index.try_emplace(*k, entries.size());
      if (inserted) entries.emplace_back(std::move(*k), std::move(*value));
      else entries[it->second].second = std::move(*value);
    }
    return XPCObject(XPCDictionary::from_unique_entries(std::move(entries)));
  }

  // The identifier has no type code of its own, but the value after it is a complete object and
  // counts as one level deeper.
  Result<XPCObject> file_transfer(int depth) {
    auto msg_id = u64();
    if (!msg_id) return fail(msg_id.error());
    auto data = object(depth);
    if (!data) return fail(data.error());
    return XPCObject::file_transfer(*msg_id, std::move(*data));
  }

  std::span<const std::uint8_t> bytes_;
  // Never exceeds the size of the bytes, since take checks first and skip_padding is clamped;
  // remaining() relies on this to not wrap around.
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Debug rendering


double plist_seconds(const XPCDate& d) {
  // Whole seconds are split off in integers because a double holds only 53 bits, too few for
  // present-day nanosecond counts. 978307201500000000 gives 978307201 whole seconds and 0.5, so
  // the result is 1.5. Dates before 2001 come out negative.
  const auto whole = static_cast<std::int64_t>(d.nanoseconds / nanoseconds_per_second);
  const auto fraction = static_cast<double>(d.nanoseconds % nanoseconds_per_second) / 1e9;
  return static_cast<double>(whole - plist_epoch_offset_seconds) + fraction;
}

class DebugWriter {
 public:
  std::string out;

  void object(const XPCObject& o) {
    std::visit([&](const auto& v) { write(v); }, o.storage());
  }

 private:
  // Strings and data go through the property-list rendering, which escapes control bytes and
  // cuts long data, so that a log line never carries raw terminal codes or megabytes.
  void quoted(const std::string& s) { out += plist::to_debug_string(plist::Value(s)); }

  void write(const XPCNull&) { out += "Null"; }
  void write(bool b) { out += b ? "Bool(true)" : "Bool(false)"; }
  void write(std::int64_t v) { out += fmt::format("Int64({})", v); }
  void write(std::uint64_t v) { out += fmt::format("UInt64({})", v); }
  void write(double v) { out += "Double(" + plist::detail::format_real(v) + ")"; }
  void write(const XPCDate& d) {
    const auto text = plist::detail::format_date(plist_seconds(d));
    // A date that cannot be formatted falls back to its raw nanosecond count, so the log line
    // still shows the value.
    out += "Date(" + (text ? *text : std::to_string(d.nanoseconds) + " ns") + ")";
  }
  void write(const std::string& s) {
    out += "String(";
    quoted(s);
    out += ')';
  }
  void write(const XPCData& d) { out += "Data(" + plist::to_debug_string(plist::Value(d)) + ")"; }
  void write(const XPCUuid& u) { out += "Uuid(" + uuid_text(u) + ")"; }
  void write(const XPCArray& a) {
    out += "Array([";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ", ";
      object(a[i]);
    }
    out += "])";
  }
  void write(const XPCDictionary& d) {
    out += "Dictionary({";
    bool first = true;
    for (const auto& [key, value] : d) {
      if (!first) out += ", ";
      first = false;
      // Keys come from the peer just as values do, so they get the same escaping.
      quoted(key);
      out += ": ";
      object(value);
    }
    out += "})";
  }
  void write(const XPCFileTransfer& f) {
    // The doubled braces are fmt's escape for a single literal brace.
    out += fmt::format("FileTransfer {{ msg_id: {}, data: ", f.msg_id);
    object(*f.data);
    out += " }";
  }
};

// ---------------------------------------------------------------------------------------------
// Property-list conversion

struct ToPlist {
  // Null becomes an empty string, so converting back yields a String, not a Null.
  plist::Value operator()(const XPCNull&) const { return plist::Value(std::string()); }
  plist::Value operator()(bool b) const { return plist::Value(b); }
  plist::Value operator()(std::int64_t v) const { return plist::Value(plist::Integer::from_signed(v)); }
  // The full unsigned range is kept here, though from_plist refuses values above the signed
  // maximum on the way back.
  plist::Value operator()(std::uint64_t v) const { return plist::Value(plist::Integer::from_unsigned(v)); }
  plist::Value operator()(double v) const { return plist::Value(v); }
  plist::Value operator()(const XPCDate& d) const { return plist::Value(plist::Date{plist_seconds(d)}); }
  plist::Value operator()(const std::string& s) const { return plist::Value(s); }
  plist::Value operator()(const XPCData& d) const { return plist::Value(d); }
  // A UUID becomes plain text and returns from a property list as a String.
  plist::Value operator()(const XPCUuid& u) const { return plist::Value(uuid_text(u)); }
  plist::Value operator()(const XPCArray& a) const {
    plist::Array out;
    out.reserve(a.size());
    for (const XPCObject& o : a) out.push_back(o.to_plist());
    return plist::Value(std::move(out));
  }
  plist::Value operator()(const XPCDictionary& d) const {
    std::vector<plist::Dictionary::Entry> entries;
    entries.reserve(d.size());
    // The keys come from a map that already holds each one once, so no duplicate check is needed.
    for (const auto& [key, value] : d) entries.emplace_back(key, value.to_plist());
    return plist::Value(plist::Dictionary::from_unique_entries(std::move(entries)));
  }
  // The transfer's identifier is shown as the signed integer the phone's other tools print.
  plist::Value operator()(const XPCFileTransfer& f) const {
    std::vector<plist::Dictionary::Entry> entries;
    // The bits are kept and only read as signed: an identifier of 2^64 - 1 shows as -1.
    entries.emplace_back("msg_id", plist::Value(plist::Integer::from_signed(static_cast<std::int64_t>(f.msg_id))));
    entries.emplace_back("data", f.data->to_plist());
    return plist::Value(plist::Dictionary::from_unique_entries(std::move(entries)));
  }
};

// Each overload returns a Result because some types cannot be converted; one such value anywhere
// in a tree fails the whole conversion, and no partial object is returned.
struct FromPlist {
  Result<XPCObject> operator()(bool b) const { return XPCObject::boolean(b); }
  Result<XPCObject> operator()(const plist::Integer& i) const {
    // Every integer becomes Int64, even one that began as UInt64. 2^63 - 1 still fits; 2^63 is an
    // IntegerOverflow.
    const auto v = i.as_signed();
    if (!v) return fail(TethraError::Kind::IntegerOverflow);
    return XPCObject::int64(*v);
  }
  Result<XPCObject> operator()(double d) const { return XPCObject::real(d); }
  Result<XPCObject> operator()(const std::string& s) const { return XPCObject(s); }
  Result<XPCObject> operator()(const plist::Data& d) const { return XPCObject(d); }
  Result<XPCObject> operator()(const plist::Date&) const {
    return fail(TethraError::plist("a property-list date has no XPC counterpart"));
  }
  Result<XPCObject> operator()(const plist::Uid&) const {
    return fail(TethraError::plist("a property-list UID has no XPC counterpart"));
  }
  Result<XPCObject> operator()(const plist::Array& a) const {
    XPCArray out;
    out.reserve(a.size());
    for (const plist::Value& v : a) {
      auto o = XPCObject::from_plist(v);
      if (!o) return fail(o.error());
      out.push_back(std::move(*o));
    }
    return XPCObject(std::move(out));
  }
  Result<XPCObject> operator()(const plist::Dictionary& d) const {
    std::vector<XPCDictionary::Entry> entries;
    entries.reserve(d.size());
    for (const auto& [key, value] : d) {
      auto o = XPCObject::from_plist(value);
      if (!o) return fail(o.error());
      entries.emplace_back(key, std::move(*o));
    }
    return XPCObject(XPCDictionary::from_unique_entries(std::move(entries)));
  }
};

}  // namespace

// -------------------------------------------------------------------------------------------------

XPCBox::XPCBox() : value_(std::make_unique<XPCObject>()) {}
XPCBox::XPCBox(XPCObject value) : value_(std::make_unique<XPCObject>(std::move(value))) {}
// The source must not have been moved from: the defaulted move leaves its pointer null, and it is
// dereferenced here.
XPCBox::XPCBox(const XPCBox& other) : value_(std::make_unique<XPCObject>(*other)) {}
XPCBox& XPCBox::operator=(const XPCBox& other) {
  // The copy is complete before the old object is released. An exception therefore leaves this box
  // unchanged, and the source may even lie inside the object being replaced.
  if (this != &other) value_ = std::make_unique<XPCObject>(*other);
  return *this;
}
// Defaulted here because deleting the object needs its complete type, which the header defines
// only after the box.
XPCBox::~XPCBox() = default;
// The first star opens the box's this pointer, the second the box, so contents are compared and
// not addresses.
bool XPCBox::operator==(const XPCBox& other) const { return **this == *other; }

XPCType XPCObject::type() const {
  // Follows the order of the alternatives in Storage, not the wire numbers. A change to the
  // variant needs the same change here.
  static constexpr XPCType by_index[] = {
      XPCType::Null,   XPCType::Bool, XPCType::Dictionary, XPCType::Array, XPCType::Double, XPCType::Int64,
      XPCType::UInt64, XPCType::Date, XPCType::String,     XPCType::Data,  XPCType::Uuid,   XPCType::FileTransfer,
  };
  // Catches a missing or extra entry, but not two entries in the wrong order.
  static_assert(std::size(by_index) == std::variant_size_v<Storage>);
  return by_index[v_.index()];
}

namespace {

// A few hundred bytes hold the messages sent again and again (a set is some 700 bytes with its
// header), so that they grow their buffer once or twice rather than a dozen times.
constexpr std::size_t first_reserve = 512;

void encode_object_into(Encoder& e, const XPCObject& object) {
  bytes::append_le(e.out, XPCObject::magic);
  bytes::append_le(e.out, XPCObject::version);
  e.object(object);
}

}  // namespace

std::vector<std::uint8_t> XPCObject::encode() const {
  Encoder e;
  e.out.reserve(first_reserve);
  encode_object_into(e, *this);
  return std::move(e.out);
}

Result<XPCObject> XPCObject::decode(std::span<const std::uint8_t> bytes) {
  // Makes both four-byte loads below valid. The error is of a kind that is_incomplete reads as a
  // wait for more bytes.
  if (bytes.size() < 8) return fail(TethraError::not_enough_bytes(bytes.size(), 8));
  if (bytes::load_le<std::uint32_t>(bytes.data()) != magic) {
    logger()->warn("Invalid magic for XPCObject");
    return fail(xpc_error(XpcErrorKind::InvalidXpcMagic));
  }
  if (bytes::load_le<std::uint32_t>(bytes.data() + 4) != version) {
    logger()->warn("Unexpected version for XPCObject");
    return fail(xpc_error(XpcErrorKind::UnexpectedXpcVersion));
  }
  return Decoder(bytes.subspan(8)).object(0);
}

plist::Value XPCObject::to_plist() const { return std::visit(ToPlist{}, v_); }

Result<XPCObject> XPCObject::from_plist(const plist::Value& value) { return std::visit(FromPlist{}, value.storage()); }
Result<XPCObject> XPCObject::from_plist(const plist::Dictionary& dictionary) { return FromPlist{}(dictionary); }

std::string XPCObject::debug() const {
  DebugWriter w;
  w.object(*this);
  return std::move(w.out);
}

XPCObject to_xpc_value(std::string_view text) { return XPCObject(text); }
// Needed beside the string_view overload: a string literal would otherwise choose bool, since
// pointer to bool is a built-in conversion and outranks a user-defined one. The text must not be
// null.
XPCObject to_xpc_value(const char* text) { return XPCObject(text); }
XPCObject to_xpc_value(bool value) { return XPCObject::boolean(value); }
XPCObject to_xpc_value(std::int64_t value) { return XPCObject::int64(value); }
XPCObject to_xpc_value(std::uint64_t value) { return XPCObject::uint64(value); }
XPCObject to_xpc_value(double value) { return XPCObject::real(value); }

std::string XPCFlag::debug() const {
  static constexpr std::pair<XPCFlag, std::string_view> named[] = {
      {AlwaysSet, "AlwaysSet"}, {DataFlag, "DataFlag"},           {WantingReply, "WantingReply"},
      {Reply, "Reply"},         {InitHandshake, "InitHandshake"},
  };
  std::string text;
  // Starts with every bit and loses each named one, so what remains is unknown. 0x00010003 prints
  // "AlwaysSet | WantingReply | Custom(0x2)", and zero prints nothing.
  std::uint32_t rest = bits;
  for (const auto& [flag, name] : named) {
    if ((bits & flag.bits) == 0) continue;
    if (!text.empty()) text += " | ";
    text += name;
    rest &= ~flag.bits;
  }
  if (rest != 0) {
    if (!text.empty()) text += " | ";
    text += fmt::format("Custom(0x{:X})", rest);
  }
  return text;
}

std::vector<std::uint8_t> XPCMessage::encode(std::uint32_t flags, const XPCObject* message, std::uint64_t message_id) {
  // The body goes straight after the header, whose length is filled in once the body is known.
  Encoder e;
  e.out.reserve(first_reserve);
  bytes::append_le(e.out, magic);
  bytes::append_le(e.out, flags);
  bytes::append_le(e.out, std::uint64_t{0});
  bytes::append_le(e.out, message_id);
  if (message != nullptr) encode_object_into(e, *message);
  bytes::store_le(e.out.data() + 8, static_cast<std::uint64_t>(e.out.size() - header_size));
  return std::move(e.out);
}

Result<std::variant<Incomplete, XPCMessage>> XPCMessage::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_size) return Incomplete{header_size};
  if (bytes::load_le<std::uint32_t>(bytes.data()) != magic) {
    logger()->warn("XPCMessage magic is invalid.");
    return fail(xpc_error(XpcErrorKind::MalformedXpc));
  }
  XPCMessage m;
  m.flags = bytes::load_le<std::uint32_t>(bytes.data() + 4);
  m.body_length = bytes::load_le<std::uint64_t>(bytes.data() + 8);
  logger()->debug("Body_len: {}", m.body_length);
  if (m.body_length > max_body_size) {
    logger()->warn("XPCMessage body of {} bytes is larger than the {} we accept", m.body_length, max_body_size);
    return fail(xpc_error(XpcErrorKind::MalformedXpc));
  }
  const std::size_t body_length = static_cast<std::size_t>(m.body_length);
  if (bytes.size() - header_size < body_length) {
    logger()->debug("Body length is {}, but received bytes is {}", body_length, bytes.size());
    return Incomplete{header_size + body_length};
  }
  if (body_length > 0) {
    // A whole body too short for the payload's magic and version would read as NotEnoughBytes,
    // which the reader takes as "wait for more" although the frame is complete: it never ends.
    if (body_length < 8) return fail(xpc_error(XpcErrorKind::MalformedXpc));
    auto object = XPCObject::decode(bytes.subspan(header_size, body_length));
    if (!object) return fail(object.error());
    m.message = std::move(*object);
  }
  m.message_id = bytes::load_le<std::uint64_t>(bytes.data() + 16);
  if (logger()->should_log(spdlog::level::debug)) logger()->debug("Decoded {}", m.debug());
  return m;
}

std::string XPCMessage::debug() const {
  return fmt::format("XPCMessage {{ flags: [{}], message_id: {}, message: {} }}", XPCFlag(flags).debug(),
                     message_id ? fmt::format("{}", *message_id) : std::string("None"),
                     message ? message->debug() : std::string("None"));
}

}  // namespace tethra::xpc
