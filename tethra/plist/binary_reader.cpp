// Apple's binary property lists, "bplist00": a header, the objects, a table of object offsets
// and a 32-byte trailer that locates the table. Everything in the trailer, the table and the
// objects comes from the peer, so each offset, count and reference is checked against the
// buffer before it is used, in arithmetic that cannot overflow.
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/base/utf8.hpp"
#include "tethra/plist/detail.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {

namespace {

// Its length, 8, is also the lowest offset an object can have.
constexpr std::string_view magic = "bplist00";
constexpr std::size_t trailer_size = 32;

std::unexpected<ParseError> fail(std::string reason) { return std::unexpected(ParseError{std::move(reason)}); }

// Big-endian unsigned integer of `size` bytes (at most 8); the caller checked the bounds.
std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::uint64_t pos, std::size_t size) {
  std::uint64_t v = 0;
  // The first byte ends up highest: 0x01 0x02 gives (0x01 << 8) | 0x02 = 258.
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | bytes[pos + i];
  return v;
}

// Once read_trailer returns one, both sizes are 1 to 8, top_object is below num_objects and the
// whole table lies between header and trailer. BinaryReader relies on this and does not check it
// again.
struct Trailer {
  std::size_t offset_size = 0;
  std::size_t ref_size = 0;
  std::uint64_t num_objects = 0;
  std::uint64_t top_object = 0;
  std::uint64_t table_offset = 0;
};

ParseResult<Trailer> read_trailer(std::span<const std::uint8_t> bytes) {
  // At least 40 bytes, so the comparison and the subtraction for `at` below stay inside the
  // buffer.
  if (bytes.size() < magic.size() + trailer_size) return fail("binary plist shorter than its header and trailer");
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) return fail("binary plist without bplist00 magic");
  const std::uint64_t at = bytes.size() - trailer_size;
  Trailer t;
  // The first six bytes of the trailer are skipped unread.
  t.offset_size = bytes[at + 6];
  t.ref_size = bytes[at + 7];
  t.num_objects = read_be(bytes, at + 8, 8);
  t.top_object = read_be(bytes, at + 16, 8);
  t.table_offset = read_be(bytes, at + 24, 8);
  if (t.offset_size < 1 || t.offset_size > 8) return fail("trailer: offset size is not 1 to 8");
  if (t.ref_size < 1 || t.ref_size > 8) return fail("trailer: object reference size is not 1 to 8");
  if (t.num_objects == 0) return fail("trailer: no objects");
  if (t.top_object >= t.num_objects) return fail("trailer: top object beyond the object count");
  // An offset of exactly 8 is refused as well: it would leave no room for an object between header
  // and table.
  if (t.table_offset <= magic.size() || t.table_offset > at) return fail("trailer: offset table outside the file");
  // Dividing avoids a product that could wrap. With the table at 20, the trailer at 30 and 2-byte
  // offsets, at most (30 - 20) / 2 = 5 objects fit. This also ties num_objects to the input size,
  // which bounds the flags BinaryReader allocates.
  if (t.num_objects > (at - t.table_offset) / t.offset_size) return fail("trailer: offset table runs into the trailer");
  return t;
}

// Decodes objects recursively, starting from the top one. The readers for each type get the low
// half of the marker as `info` and the position just after the marker. The bytes are borrowed and
// must outlive the reader. A reader serves one read_top call: the budget is used up as it goes,
// and a failure leaves containers marked as on the path.
class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> bytes, const Trailer& trailer)
      : bytes_(bytes), t_(trailer), on_path_(trailer.num_objects, false), budget_(budget_for(bytes.size())) {}

  ParseResult<Value> read_top() { return read_object(t_.top_object, 0); }

 private:
  // Objects may be shared by several references, and a shared container is copied at each,
  // so a few hundred bytes could describe an exponentially large value. Decoding stops once
  // the copies outgrow a generous multiple of the input.
  static std::uint64_t budget_for(std::size_t size) { return std::uint64_t{size} * 256 + (1u << 20); }
  // Charged at each visit to an object, so that booleans and empty strings, which add nothing
  // else, still use up the budget. A 100-byte input gets 25600 + 1048576 = 1074176, enough for
  // 16784 visits.
  static constexpr std::uint64_t object_cost = 64;

  // Compares before subtracting, so the unsigned budget cannot wrap. The data and string readers
  // call it before they copy anything.
  ParseResult<void> charge(std::uint64_t cost) {
    if (cost > budget_) return fail("objects shared so often that the value would be too large");
    budget_ -= cost;
    return {};
  }

  // Objects lie between the header and the offset table.
  ParseResult<std::uint64_t> object_offset(std::uint64_t ref) {
    // `ref` must be below num_objects, or this reads past the table. read_trailer ensures that for
    // the top object and read_ref for all others.
    const std::uint64_t offset = read_be(bytes_, t_.table_offset + ref * t_.offset_size, t_.offset_size);
    if (offset < magic.size() || offset >= t_.table_offset) return fail("object offset outside the object area");
    return offset;
  }

  // Bytes left before the offset table. `pos` must not lie beyond the table's start, or the
  // subtraction wraps to a huge number; callers therefore advance only over bytes they have
  // already checked.
  std::uint64_t available(std::uint64_t pos) const { return t_.table_offset - pos; }

  // The high half of the marker selects the type, the low half a size or count: 0x53 is an ASCII
  // string of 3 characters. A shared object is decoded afresh at each reference.
  ParseResult<Value> read_object(std::uint64_t ref, int depth) {
    const auto offset = object_offset(ref);
    if (!offset) return std::unexpected(offset.error());
    if (auto ok = charge(object_cost); !ok) return std::unexpected(ok.error());
    const std::uint8_t marker = bytes_[*offset];
    const std::uint8_t info = marker & 0x0F;
    // May equal table_offset when the marker is the last byte of the object area; available() is
    // then 0 and the readers' checks still hold.
    const std::uint64_t pos = *offset + 1;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        if (marker == 0x00) return fail("null object, which property lists cannot hold");
        return fail("fill or unknown object marker " + hex(marker));
      case 0x1: return read_integer(info, pos);
      case 0x2: return read_real(info, pos);
      case 0x3:
        if (marker != 0x33) return fail("date marker " + hex(marker) + " is not 0x33");
        if (available(pos) < 8) return fail("date runs past the object area");
        // read_be yields the value in the host's own byte order, so the cast gives the same double
        // on any machine.
        return Value(Date{std::bit_cast<double>(read_be(bytes_, pos, 8))});
      case 0x4: return read_data(info, pos);
      case 0x5: return read_ascii(info, pos);
      case 0x6: return read_utf16(info, pos);
      case 0x8: return read_uid(info, pos);
      case 0xA: return read_array(ref, info, pos, depth);
      case 0xD: return read_dict(ref, info, pos, depth);
      default: return fail("unknown object marker " + hex(marker));
    }
  }

  static std::string hex(std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 0xF];
  }

  // Counts below 15 sit in the marker; larger ones follow it as an integer object.
  ParseResult<std::uint64_t> read_count(std::uint8_t info, std::uint64_t& pos) {
    // `pos` is the caller's variable: when the count follows the marker, it is moved on to the
    // first item. In 0x5F 0x10 0x14 the info is 15, 0x10 announces a one-byte integer, and the
    // count is 20.
    if (info != 0x0F) return info;
    if (available(pos) < 1) return fail("count runs past the object area");
    const std::uint8_t marker = bytes_[pos];
    // The low half is a power of two, so 3 means 8 bytes, the most read_be can hold.
    if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) return fail("count is not an integer of 1 to 8 bytes");
    const std::size_t size = std::size_t{1} << (marker & 0x0F);
    ++pos;
    if (available(pos) < size) return fail("count runs past the object area");
    const std::uint64_t count = read_be(bytes_, pos, size);
    pos += size;
    // Eight-byte integers are signed in this format, shorter ones are not, so only this width can
    // be negative.
    if (size == 8 && count > static_cast<std::uint64_t>(INT64_MAX)) return fail("negative count");
    return count;
  }

  // One to four bytes are unsigned, eight bytes signed. Sixteen bytes carry the values above
  // INT64_MAX, with an upper half of zero, or a sign-extended negative value.
  ParseResult<Value> read_integer(std::uint8_t info, std::uint64_t pos) {
    if (info > 4) return fail("integer wider than 16 bytes");
    const std::size_t size = std::size_t{1} << info;
    if (available(pos) < size) return fail("integer runs past the object area");
    // A single byte 0xFF is 255 here, not -1.
    if (size < 8) return Value(Integer::from_unsigned(read_be(bytes_, pos, size)));
    if (size == 8) return Value(Integer::from_signed(static_cast<std::int64_t>(read_be(bytes_, pos, 8))));
    const std::uint64_t high = read_be(bytes_, pos, 8);
    const std::uint64_t low = read_be(bytes_, pos + 8, 8);
    if (high == 0) return Value(Integer::from_unsigned(low));
    // With all ones above and the top bit of `low` set, `low` alone is the same negative number.
    // With that bit clear the value would be below INT64_MIN, so it falls through to the error.
    if (high == ~std::uint64_t{0} && (low >> 63) != 0)
      return Value(Integer::from_signed(static_cast<std::int64_t>(low)));
    return fail("integer outside the 64-bit range");
  }

  ParseResult<Value> read_real(std::uint8_t info, std::uint64_t pos) {
    // `info` is the exponent of the size: 1 << 2 = 4 bytes, 1 << 3 = 8.
    if (info == 2) {
      if (available(pos) < 4) return fail("real runs past the object area");
      return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(bytes_, pos, 4)))));
    }
    if (info == 3) {
      if (available(pos) < 8) return fail("real runs past the object area");
      return Value(std::bit_cast<double>(read_be(bytes_, pos, 8)));
    }
    return fail("real that is neither 4 nor 8 bytes");
  }

  ParseResult<Value> read_data(std::uint8_t info, std::uint64_t pos) {
    const auto count = read_count(info, pos);
    if (!count) return std::unexpected(count.error());
    // Once this holds the count is no larger than the buffer, so the pointer arithmetic below
    // stays in range.
    if (*count > available(pos)) return fail("data runs past the object area");
    if (auto ok = charge(*count); !ok) return std::unexpected(ok.error());
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(pos);
    return Value(Data(first, first + static_cast<std::ptrdiff_t>(*count)));
  }

  ParseResult<Value> read_ascii(std::uint8_t info, std::uint64_t pos) {
    const auto count = read_count(info, pos);
    if (!count) return std::unexpected(count.error());
    if (*count > available(pos)) return fail("ASCII string runs past the object area");
    if (auto ok = charge(*count); !ok) return std::unexpected(ok.error());
    // Bytes up to 0x7F are already valid UTF-8, so the text needs a check but no conversion.
    std::string text(reinterpret_cast<const char*>(bytes_.data() + pos), *count);
    for (char c : text)
      if (static_cast<unsigned char>(c) > 0x7F) return fail("ASCII string holds a byte above 0x7F");
    return Value(std::move(text));
  }

  // The count is in UTF-16 code units. A lone surrogate has no UTF-8 form, so it is an error
  // rather than something to guess at.
  ParseResult<Value> read_utf16(std::uint8_t info, std::uint64_t pos) {
    const auto count = read_count(info, pos);
    if (!count) return std::unexpected(count.error());
    // Halves the space rather than doubling the count, which could wrap.
    if (*count > available(pos) / 2) return fail("UTF-16 string runs past the object area");
    if (auto ok = charge(*count * 2); !ok) return std::unexpected(ok.error());
    std::string text;
    // An estimate: units from 0x800 up need three bytes each, and the string then grows by itself.
    text.reserve(*count * 2);
    for (std::uint64_t i = 0; i < *count; ++i) {
      char32_t unit = static_cast<char32_t>(read_be(bytes_, pos + 2 * i, 2));
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("UTF-16 string holds a lone low surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate in last place gets 0, which fails the range check below, so nothing
        // after the string is read as its partner.
        const char32_t low = i + 1 < *count ? static_cast<char32_t>(read_be(bytes_, pos + 2 * (i + 1), 2)) : 0;
        if (low < 0xDC00 || low > 0xDFFF) return fail("UTF-16 string holds a lone high surrogate");
        // For 0xD83D 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of `i` then
        // skips the low half.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
      bytes::append_utf8(text, unit);
    }
    return Value(std::move(text));
  }

  ParseResult<Value> read_uid(std::uint8_t info, std::uint64_t pos) {
    // Here `info` is the size less one, not an exponent: 0x80 has one byte, 0x83 has four.
    const std::size_t size = std::size_t{info} + 1;
    if (size > 8) return fail("UID wider than 8 bytes");
    if (available(pos) < size) return fail("UID runs past the object area");
    return Value(Uid{read_be(bytes_, pos, size)});
  }

  // The caller has checked that the reference's bytes exist. The limit applied here is what makes
  // the result usable as an index into the offset table and on_path_.
  ParseResult<std::uint64_t> read_ref(std::uint64_t pos) {
    const std::uint64_t ref = read_be(bytes_, pos, t_.ref_size);
    if (ref >= t_.num_objects) return fail("object reference beyond the object count");
    return ref;
  }

  // A container being decoded is on the path; meeting it again below itself is a cycle.
  ParseResult<void> enter(std::uint64_t ref, int depth) {
    // Every nested container passes here before its children are read, so this bounds the
    // recursion and with it the stack.
    if (depth >= max_depth) return fail("nesting deeper than the limit");
    if (on_path_[ref]) return fail("container contains itself");
    on_path_[ref] = true;
    return {};
  }

  ParseResult<Value> read_array(std::uint64_t ref, std::uint8_t info, std::uint64_t pos, int depth) {
    const auto count = read_count(info, pos);
    if (!count) return std::unexpected(count.error());
    // Also keeps the reserve below in proportion to the input, and the child positions inside the
    // object area.
    if (*count > available(pos) / t_.ref_size) return fail("array runs past the object area");
    if (auto ok = enter(ref, depth); !ok) return std::unexpected(ok.error());
    Array array;
    array.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      const auto child = read_ref(pos + i * t_.ref_size);
      if (!child) return std::unexpected(child.error());
      auto value = read_object(*child, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    // Off the path again, so a later reference to this array counts as sharing and not as a cycle.
    // The error returns above skip this, since an error ends the whole decoding.
    on_path_[ref] = false;
    return Value(std::move(array));
  }

  ParseResult<Value> read_dict(std::uint64_t ref, std::uint8_t info, std::uint64_t pos, int depth) {
    const auto count = read_count(info, pos);
    if (!count) return std::unexpected(count.error());
    // Each entry takes two references, one for the key and one for the value.
    if (*count > available(pos) / t_.ref_size / 2) return fail("dictionary runs past the object area");
    if (auto ok = enter(ref, depth); !ok) return std::unexpected(ok.error());
    // All key references come first, then all value references. With 3 entries, 2-byte references
    // and `pos` at 100, the values start at 106, and entry 1 pairs the references at 102 and 108.
    const std::uint64_t values_pos = pos + *count * t_.ref_size;
    detail::DictionaryBuilder builder;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto key = read_key(pos + i * t_.ref_size);
      if (!key) return std::unexpected(key.error());
      const auto child = read_ref(values_pos + i * t_.ref_size);
      if (!child) return std::unexpected(child.error());
      auto value = read_object(*child, depth + 1);
      if (!value) return value;
      builder.add(std::move(*key), std::move(*value));
    }
    on_path_[ref] = false;
    return Value(std::move(builder).finish());
  }

  // Keys are checked to be strings before decoding, so a container never hides behind a key.
  ParseResult<std::string> read_key(std::uint64_t pos) {
    const auto ref = read_ref(pos);
    if (!ref) return std::unexpected(ref.error());
    const auto offset = object_offset(*ref);
    if (!offset) return std::unexpected(offset.error());
    const std::uint8_t kind = bytes_[*offset] >> 4;
    if (kind != 0x5 && kind != 0x6) return fail("dictionary key is not a string");
    // Strings do not nest, so the depth passed makes no difference. The key is still charged to
    // the budget like any other object.
    auto key = read_object(*ref, 0);
    if (!key) return std::unexpected(key.error());
    // Both string readers produce a std::string, so the kind check above is what makes this
    // dereference valid.
    return std::move(*key->as<std::string>());
  }

  std::span<const std::uint8_t> bytes_;
  Trailer t_;
  // One flag per object, indexed by reference; set from enter() until the container is complete.
  std::vector<bool> on_path_;
  std::uint64_t budget_;
};

}  // namespace

// The trailer has to be accepted first, because the reader's constructor allocates one flag per
// object it claims.
ParseResult<Value> parse_binary(std::span<const std::uint8_t> bytes) {
  const auto trailer = read_trailer(bytes);
  if (!trailer) return std::unexpected(trailer.error());
  return BinaryReader(bytes, *trailer).read_top();
}

// The first eight bytes alone decide. Shorter input, even empty, goes to the XML parser, and the
// size test keeps the comparison from reading past its end.
ParseResult<Value> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0)
    return parse_binary(bytes);
  return parse_xml(bytes);
}

}  // namespace tethra::plist
