/*
 * Turns XPC object trees into wire bytes and back, and into JSON and back. Encoding recurses
 * through put_object, which appends to a string, and the Message overload of encode wraps that
 * payload in a frame. Decoding runs the other way: decode_message finds one whole frame in a
 * buffer, decode_object checks the payload header, and read_object recurses over a Reader whose
 * position all levels share. Decoding reports failure through std::expected, and the first error
 * ends the whole decode. to_json and from_json work on the same tree but are not exact inverses.
 */
#include "remote/xpc.hpp"

#include <bit>
#include <cstring>

namespace phone_sim::xpc {

namespace {

constexpr std::uint32_t payload_magic = 0x42133742;
constexpr std::uint32_t payload_version = 5;
constexpr std::uint32_t message_magic = 0x29B00B92;
// Deeper than any message a phone service exchanges; keeps a hostile frame off the stack.
constexpr int max_depth = 64;

// Each value on the wire starts with one of these codes. put_object and read_object must agree on
// the layout that follows each code, so a new type needs a branch in both.
enum : std::uint32_t {
  type_null = 0x1000,
  type_bool = 0x2000,
  type_int64 = 0x3000,
  type_uint64 = 0x4000,
  type_double = 0x5000,
  type_date = 0x7000,
  type_data = 0x8000,
  type_string = 0x9000,
  type_uuid = 0xA000,
  type_array = 0xE000,
  type_dictionary = 0xF000,
  type_file_transfer = 0x1A000,
};

// Shifting out one byte at a time, lowest first, gives the same wire order whatever the byte order
// of the machine.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
// Fills up to the next multiple of four, where item is the length already written for this item.
// For 5 it appends three zeros, for 8 none.
void pad(std::string& out, std::size_t item) {
  while (item++ % 4 != 0) out += '\0';
}
// The terminator counts towards the padding: "abc" takes exactly 4 bytes, while "abcd" takes 5 and
// is padded to 8. Dictionary keys use this form without a length in front, string values put their
// length before it.
void put_text(std::string& out, std::string_view text) {
  out += text;
  out += '\0';
  pad(out, text.size() + 1);
}

// Appends the type code and then the value, recursing for containers. The branches compare exact
// types, so bool, the two integer types and double never convert into one another.
void put_object(std::string& out, const Object& object) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          put32(out, type_null);
        } else if constexpr (std::is_same_v<T, bool>) {
          put32(out, type_bool);
          put32(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          put32(out, type_int64);
          put64(out, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          put32(out, type_uint64);
          put64(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          put32(out, type_double);
          put64(out, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, Date>) {
          put32(out, type_date);
          put64(out, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put32(out, type_string);
          // The length includes the terminator but not the padding, so "abcd" is announced as 5
          // although 8 bytes follow.
          put32(out, static_cast<std::uint32_t>(v.size() + 1));
          put_text(out, v);
        } else if constexpr (std::is_same_v<T, Data>) {
          put32(out, type_data);
          put32(out, static_cast<std::uint32_t>(v.bytes.size()));
          out += v.bytes;
          pad(out, v.bytes.size());
        } else if constexpr (std::is_same_v<T, Uuid>) {
          put32(out, type_uuid);
          // A UUID carries no length on the wire, so it must be exactly 16 bytes: a shorter value
          // is filled with zeros and a longer one is cut.
          std::string bytes = v.bytes;
          bytes.resize(16, '\0');
          out += bytes;
        } else if constexpr (std::is_same_v<T, Elements>) {
          // The body is built apart because its byte length goes in front of it. That length
          // covers the count field too: an array holding one null has a body of 8 bytes, 4 for the
          // count and 4 for the type code.
          std::string body;
          put32(body, static_cast<std::uint32_t>(v.size()));
          for (const auto& element : v) put_object(body, element);
          put32(out, type_array);
          put32(out, static_cast<std::uint32_t>(body.size()));
          out += body;
        } else if constexpr (std::is_same_v<T, Entries>) {
          std::string body;
          put32(body, static_cast<std::uint32_t>(v.size()));
          for (const auto& [key, value] : v) {
            put_text(body, key);
            put_object(body, value);
          }
          put32(out, type_dictionary);
          put32(out, static_cast<std::uint32_t>(body.size()));
          out += body;
        } else if constexpr (std::is_same_v<T, FileTransfer>) {
          put32(out, type_file_transfer);
          put64(out, v.id);
          put_object(out, v.data ? *v.data : Object{});
        }
      },
      object.value);
}

// A forward cursor over bytes it does not own, so the buffer must outlive it. No method moves at_
// past the end, which keeps the subtraction in the length checks from wrapping around.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::expected<std::uint32_t, std::string> u32() {
    if (bytes_.size() - at_ < 4) return std::unexpected("XPC object ends inside a 32-bit field");
    std::uint32_t v = 0;
    // Starts at the highest byte so that the first byte on the wire ends up lowest: 42 37 13 42
    // reads as 0x42133742.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
    at_ += 4;
    return v;
  }
  std::expected<std::uint64_t, std::string> u64() {
    auto low = u32();
    if (!low) return std::unexpected(low.error());
    auto high = u32();
    if (!high) return std::unexpected(high.error());
    return std::uint64_t{*high} << 32 | *low;
  }
  std::expected<std::string, std::string> take(std::size_t n) {
    if (bytes_.size() - at_ < n) return std::unexpected("XPC object ends inside a byte string");
    std::string out(bytes_.substr(at_, n));
    at_ += n;
    return out;
  }
  void skip_padding(std::size_t item) {
    // The outer modulo turns a padding of 4 into 0 for lengths that are already aligned. Length 5
    // gives 3, length 8 gives 0. The position is clamped to the end, so a last item without its
    // full padding is still accepted.
    std::size_t padding = (4 - item % 4) % 4;
    at_ = std::min(bytes_.size(), at_ + padding);
  }
  // A key: UTF-8 up to its terminator, then padding.
  std::expected<std::string, std::string> key() {
    std::size_t end = bytes_.find('\0', at_);
    if (end == std::string_view::npos) return std::unexpected("dictionary key without terminator");
    std::string text(bytes_.substr(at_, end - at_));
    at_ = end + 1;
    skip_padding(text.size() + 1);
    return text;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Reads one value and leaves the reader just behind it, which is what lets the container loops
// call it repeatedly. The root has depth 0 and each array, dictionary or file transfer adds one,
// so depth 64 is still read and 65 is refused.
std::expected<Object, std::string> read_object(Reader& in, int depth) {
  if (depth > max_depth) return std::unexpected("XPC object nested too deeply");
  auto type = in.u32();
  if (!type) return std::unexpected(type.error());
  Object out;
  switch (*type) {
    case type_null:
      return out;
    case type_bool: {
      auto v = in.u32();
      if (!v) return std::unexpected(v.error());
      // Only the lowest byte of the 32-bit field decides.
      out.value = (*v & 0xff) != 0;
      return out;
    }
    case type_int64:
    case type_uint64:
    case type_double:
    case type_date: {
      auto v = in.u64();
      if (!v) return std::unexpected(v.error());
      // These four types share the same 8 bytes on the wire, so only the type code tells how to
      // interpret them.
      if (*type == type_int64) out.value = static_cast<std::int64_t>(*v);
      else if (*type == type_uint64) out.value = *v;
      else if (*type == type_double) out.value = std::bit_cast<double>(*v);
      else out.value = Date{*v};
      return out;
    }
    case type_string: {
      auto length = in.u32();
      if (!length) return std::unexpected(length.error());
      // Refused before the terminator check, since back() must not be called on an empty string.
      if (*length == 0) return std::unexpected("string without terminator");
      auto bytes = in.take(*length);
      if (!bytes) return std::unexpected(bytes.error());
      // The only zero byte must be the last one. This rejects both a string without a terminator
      // and one with a zero byte inside.
      if (bytes->back() != '\0' || bytes->find('\0') != bytes->size() - 1)
        return std::unexpected("string with a misplaced terminator");
      bytes->pop_back();
      in.skip_padding(*length);
      out.value = std::move(*bytes);
      return out;
    }
    case type_data: {
      auto length = in.u32();
      if (!length) return std::unexpected(length.error());
      auto bytes = in.take(*length);
      if (!bytes) return std::unexpected(bytes.error());
      in.skip_padding(*length);
      out.value = Data{std::move(*bytes)};
      return out;
    }
    case type_uuid: {
      auto bytes = in.take(16);
      if (!bytes) return std::unexpected(bytes.error());
      out.value = Uuid{std::move(*bytes)};
      return out;
    }
    case type_array:
    case type_dictionary: {
      auto body = in.u32();
      if (!body) return std::unexpected(body.error());
      auto count = in.u32();
      if (!count) return std::unexpected(count.error());
      // Every element takes at least its 4-byte type code.
      if (*count > in.left() / 4) return std::unexpected("XPC count larger than the bytes that follow");
      if (*type == type_array) {
        Elements elements;
        // The count drives the loop, not the byte length read before it.
        for (std::uint32_t i = 0; i < *count; ++i) {
          auto element = read_object(in, depth + 1);
          if (!element) return std::unexpected(element.error());
          elements.push_back(std::move(*element));
        }
        out.value = std::move(elements);
      } else {
        Entries entries;
        for (std::uint32_t i = 0; i < *count; ++i) {
          auto key = in.key();
          if (!key) return std::unexpected(key.error());
          auto value = read_object(in, depth + 1);
          if (!value) return std::unexpected(value.error());
          entries.emplace_back(std::move(*key), std::move(*value));
        }
        out.value = std::move(entries);
      }
      return out;
    }
    case type_file_transfer: {
      auto id = in.u64();
      if (!id) return std::unexpected(id.error());
      auto inner = read_object(in, depth + 1);
      if (!inner) return std::unexpected(inner.error());
      out.value = FileTransfer{*id, std::make_shared<Object>(std::move(*inner))};
      return out;
    }
    default:
      // Without knowing the type there is no way to tell how long the value is, so it cannot be
      // skipped and the whole decode fails.
      return std::unexpected("unknown XPC type " + std::to_string(*type));
  }
}

std::string uuid_text(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the usual groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string uuid_bytes(const std::string& text) {
  std::string out;
  // Setting bit 0x20 folds upper case into lower case, so 'A' and 'a' both give 10. Expects
  // nothing but hexadecimal digits and dashes.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    // Together with the loop's own step this moves past both digits of the pair, while a dash
    // moves on by one character.
    ++i;
  }
  out.resize(16, '\0');
  return out;
}

}  // namespace

// Looks through the entries in wire order, so the first one wins when a key occurs twice.
const Object* Object::find(std::string_view key) const {
  const auto* entries = std::get_if<Entries>(&value);
  if (!entries) return nullptr;
  for (const auto& [k, v] : *entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string encode(const Object& object) {
  std::string out;
  put32(out, payload_magic);
  put32(out, payload_version);
  put_object(out, object);
  return out;
}

std::string encode(const Message& message) {
  // A message without an object has body length 0 and no payload header. That differs from a
  // message holding a null object, whose body is 12 bytes: magic, version and type code.
  std::string body = message.object ? encode(*message.object) : std::string();
  std::string out;
  put32(out, message_magic);
  put32(out, message.flags);
  put64(out, body.size());
  put64(out, message.id);
  return out + body;
}

std::expected<Object, std::string> decode_object(std::string_view payload) {
  Reader in(payload);
  auto magic = in.u32();
  auto version = in.u32();
  // Both results are tested before either is dereferenced. On a payload that is too short the
  // later read simply fails as well.
  if (!magic || !version) return std::unexpected("XPC payload shorter than its header");
  if (*magic != payload_magic) return std::unexpected("wrong XPC payload magic");
  if (*version != payload_version) return std::unexpected("XPC payload version " + std::to_string(*version));
  return read_object(in, 0);
}

// Separates three outcomes: nullopt asks for more bytes, an error means the stream cannot be
// continued, and a value holds one message. Bytes behind that message are left alone.
std::expected<std::optional<Decoded>, std::string> decode_message(std::string_view bytes) {
  if (bytes.size() < header_size) return std::nullopt;
  Reader in(bytes);
  // Dereferenced unchecked because the size test above guarantees the 24 header bytes that these
  // four reads take: 4 + 4 + 8 + 8.
  std::uint32_t magic = *in.u32();
  std::uint32_t flags = *in.u32();
  std::uint64_t length = *in.u64();
  std::uint64_t id = *in.u64();
  if (magic != message_magic) return std::unexpected("wrong XPC message magic");
  // Tested before the wait for the body, so an oversized length fails at once instead of making
  // the caller buffer towards it.
  if (length > max_body) return std::unexpected("XPC message body of " + std::to_string(length) + " bytes");
  if (bytes.size() - header_size < length) return std::nullopt;
  Decoded decoded;
  decoded.message.flags = flags;
  decoded.message.id = id;
  // Tells the caller how much to drop from its buffer. A null object gives 24 + 12 = 36.
  decoded.size = header_size + static_cast<std::size_t>(length);
  if (length > 0) {
    auto object = decode_object(bytes.substr(header_size, static_cast<std::size_t>(length)));
    if (!object) return std::unexpected(object.error());
    decoded.message.object = std::move(*object);
  }
  return decoded;
}

Json to_json(const Object& object) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Date>) {
          return Json{{"$date_ns", v.nanoseconds}};
        } else if constexpr (std::is_same_v<T, Data>) {
          return Json{{"$data", base64_encode(v.bytes)}};
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return uuid_text(v.bytes);
        } else if constexpr (std::is_same_v<T, Elements>) {
          Json out = Json::array();
          for (const auto& e : v) out.push_back(to_json(e));
          return out;
        } else if constexpr (std::is_same_v<T, Entries>) {
          Json out = Json::object();
          // A repeated key keeps its last value here, whereas Object::find returns the first.
          for (const auto& [key, value] : v) out[key] = to_json(value);
          return out;
        } else if constexpr (std::is_same_v<T, FileTransfer>) {
          return Json{{"$file_transfer", v.id}, {"data", v.data ? to_json(*v.data) : Json(nullptr)}};
        } else {
          // Left for bool, both integer types, double and string, which JSON can hold directly.
          return Json(v);
        }
      },
      object.value);
}

Object from_json(const Json& value) {
  Object out;
  if (value.is_boolean()) {
    out.value = value.get<bool>();
  } else if (value.is_number_float()) {
    out.value = value.get<double>();
  } else if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // The JSON parser stores non-negative integers as unsigned, so a plain 7 arrives here and must
    // still become Int64. Only values from 9223372036854775808 upwards stay UInt64.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) out.value = v;
    else out.value = static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    out.value = value.get<std::int64_t>();
  } else if (value.is_string()) {
    out.value = value.get<std::string>();
  } else if (value.is_array()) {
    Elements elements;
    for (const auto& e : value) elements.push_back(from_json(e));
    out.value = std::move(elements);
  } else if (value.is_object()) {
    // A tag counts only as the sole member: {"$uint64": 5} is a number, but with a second member
    // it is an ordinary dictionary. The "$date_ns" and "$file_transfer" forms written by to_json
    // have no case here and become dictionaries.
    if (value.size() == 1) {
      const std::string& tag = value.begin().key();
      const Json& inner = value.begin().value();
      if (tag == "$uint64") return Object{inner.get<std::uint64_t>()};
      if (tag == "$int64") return Object{inner.get<std::int64_t>()};
      if (tag == "$real") return Object{inner.get<double>()};
      if (tag == "$data") return Object{Data{base64_decode(inner.get<std::string>())}};
      if (tag == "$uuid") return Object{Uuid{uuid_bytes(inner.get<std::string>())}};
      if (tag == "$null") return Object{};
    }
    Entries entries;
    for (const auto& [key, v] : value.items()) entries.emplace_back(key, from_json(v));
    out.value = std::move(entries);
  }
  return out;
}

}  // namespace phone_sim::xpc
