#pragma once
// The XPC wire format of RemoteXPC: typed, self-describing objects and the framed messages that
// carry them. Every integer here is little-endian, unlike the HTTP/2 framing around it.
// Encoding and decoding are pure; the RemoteXPC client feeds them the bytes of its streams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/xpc/error.hpp"

namespace tethra::xpc {

class XPCObject;

// The type codes of the wire: the XPC type number shifted left by 12 bits.
enum class XPCType : std::uint32_t {
  Null = 0x00001000,
  Bool = 0x00002000,
  Dictionary = 0x0000F000,
  Array = 0x0000E000,
  Double = 0x00005000,
  Int64 = 0x00003000,
  UInt64 = 0x00004000,
  Date = 0x00007000,
  String = 0x00009000,
  Data = 0x00008000,
  Uuid = 0x0000A000,
  FileTransfer = 0x0001A000,
};

struct XPCNull {
  bool operator==(const XPCNull&) const = default;
};

// Nanoseconds since 1970-01-01T00:00:00Z. Unsigned, as the wire reads it: earlier points in time
// have no XPC form.
struct XPCDate {
  std::uint64_t nanoseconds = 0;
  bool operator==(const XPCDate&) const = default;
};

using XPCData = std::vector<std::uint8_t>;
using XPCUuid = std::array<std::uint8_t, 16>;
using XPCArray = std::vector<XPCObject>;

class XPCDictionary : public OrderedMap<XPCDictionary, XPCObject> {
 public:
  using OrderedMap::OrderedMap;
};

// A value with one owner that copies deeply, so that FileTransfer can hold an object by value.
class XPCBox {
 public:
  XPCBox();
  XPCBox(XPCObject value);  // NOLINT: boxing is the only way to build one
  XPCBox(const XPCBox& other);
  XPCBox(XPCBox&&) noexcept = default;
  XPCBox& operator=(const XPCBox& other);
  XPCBox& operator=(XPCBox&&) noexcept = default;
  ~XPCBox();

  const XPCObject& operator*() const { return *value_; }
  const XPCObject* operator->() const { return value_.get(); }
  bool operator==(const XPCBox& other) const;

 private:
  std::unique_ptr<XPCObject> value_;
};

struct XPCFileTransfer {
  std::uint64_t msg_id = 0;
  XPCBox data;
  bool operator==(const XPCFileTransfer&) const = default;
};

class XPCObject {
 public:
  // In declaration order of the variants.
  using Storage = std::variant<XPCNull, bool, XPCDictionary, XPCArray, double, std::int64_t, std::uint64_t, XPCDate,
                               std::string, XPCData, XPCUuid, XPCFileTransfer>;

  static constexpr std::uint32_t magic = 0x42133742;
  static constexpr std::uint32_t version = 5;
  // Deepest nesting of arrays, dictionaries and file transfers that decoding accepts. Phone
  // replies nest a handful of levels; the bound keeps hostile input from exhausting the stack
  // of the recursive decoder.
  static constexpr int max_depth = 64;

  XPCObject() : v_(XPCNull{}) {}
  XPCObject(XPCNull n) : v_(n) {}
  XPCObject(XPCDictionary d) : v_(std::move(d)) {}
  XPCObject(XPCArray a) : v_(std::move(a)) {}
  XPCObject(XPCDate d) : v_(d) {}
  XPCObject(std::string s) : v_(std::move(s)) {}
  XPCObject(std::string_view s) : v_(std::string(s)) {}
  XPCObject(const char* s) : v_(std::string(s)) {}
  XPCObject(XPCData d) : v_(std::move(d)) {}
  XPCObject(XPCUuid u) : v_(u) {}
  XPCObject(XPCFileTransfer f) : v_(std::move(f)) {}

  // Booleans and numbers only through these, so that a literal never picks a variant by accident.
  static XPCObject null() { return XPCObject(XPCNull{}); }
  static XPCObject boolean(bool b) { return XPCObject(Storage(std::in_place_type<bool>, b)); }
  static XPCObject int64(std::int64_t v) { return XPCObject(Storage(std::in_place_type<std::int64_t>, v)); }
  static XPCObject uint64(std::uint64_t v) { return XPCObject(Storage(std::in_place_type<std::uint64_t>, v)); }
  static XPCObject real(double v) { return XPCObject(Storage(std::in_place_type<double>, v)); }
  static XPCObject file_transfer(std::uint64_t msg_id, XPCObject data) {
    return XPCObject(XPCFileTransfer{msg_id, XPCBox(std::move(data))});
  }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* as() { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }
  XPCType type() const;

  // Magic, version, then the object.
  std::vector<std::uint8_t> encode() const;
  // One object payload; bytes after its root object are ignored.
  static Result<XPCObject> decode(std::span<const std::uint8_t> bytes);

  plist::Value to_plist() const;
  // Dates, UIDs and integers above the signed 64-bit range have no XPC counterpart here.
  static Result<XPCObject> from_plist(const plist::Value& value);
  // A dictionary as it stands, without first copying it into a Value.
  static Result<XPCObject> from_plist(const plist::Dictionary& dictionary);

  // The map when this is a Dictionary, nullptr otherwise.
  const XPCDictionary* to_dictionary() const { return as<XPCDictionary>(); }

  // One line for logs: Dictionary({"key": String("text")}).
  std::string debug() const;

  bool operator==(const XPCObject& o) const { return v_ == o.v_; }

 private:
  explicit XPCObject(Storage s) : v_(std::move(s)) {}
  Storage v_;
};


// Plain values as XPC objects: text becomes String.
XPCObject to_xpc_value(std::string_view text);
XPCObject to_xpc_value(const char* text);
XPCObject to_xpc_value(bool value);
XPCObject to_xpc_value(std::int64_t value);
XPCObject to_xpc_value(std::uint64_t value);
XPCObject to_xpc_value(double value);

// The flag bits of a message header. OR-ing two flags gives a value outside the named five,
// which the debug form shows as Custom.
struct XPCFlag {
  std::uint32_t bits = 0;

  constexpr explicit XPCFlag(std::uint32_t b) : bits(b) {}
  constexpr operator std::uint32_t() const { return bits; }  // NOLINT: flags travel as the raw word
  friend constexpr XPCFlag operator|(XPCFlag a, XPCFlag b) { return XPCFlag(a.bits | b.bits); }

  static const XPCFlag AlwaysSet;
  static const XPCFlag DataFlag;
  static const XPCFlag WantingReply;
  static const XPCFlag Reply;
  static const XPCFlag InitHandshake;

  // The names of the set bits, in the order above, then Custom(0x..) for the rest, joined by " | ".
  std::string debug() const;
};

inline constexpr XPCFlag XPCFlag::AlwaysSet{0x00000001};
inline constexpr XPCFlag XPCFlag::DataFlag{0x00000100};
inline constexpr XPCFlag XPCFlag::WantingReply{0x00010000};
inline constexpr XPCFlag XPCFlag::Reply{0x00020000};
inline constexpr XPCFlag XPCFlag::InitHandshake{0x00400000};

// A frame not yet whole: wait until at least `needed` bytes are held.
struct Incomplete {
  std::size_t needed = 0;
};

struct XPCMessage {
  static constexpr std::uint32_t magic = 0x29B00B92;
  static constexpr std::size_t header_size = 24;
  // Largest body we buffer. Real messages are a few kilobytes (the service table is the largest);
  // the bound stops a peer from making us wait for, and hold, gigabytes on its word. A decoded
  // object takes about ten times its wire size in memory, so this stays well under 100 MB.
  static constexpr std::uint64_t max_body_size = 4 * 1024 * 1024;

  std::uint32_t flags = 0;
  std::optional<XPCObject> message;
  std::optional<std::uint64_t> message_id;  // always set on a decoded message
  std::uint64_t body_length = 0;             // as the decoded frame announced it

  // Header, then the object payload when there is a message.
  static std::vector<std::uint8_t> encode(std::uint32_t flags, const XPCObject* message, std::uint64_t message_id);
  std::vector<std::uint8_t> encode(std::uint64_t id) const { return encode(flags, message ? &*message : nullptr, id); }

  // One frame from the front of the bytes, which may run past it, or how many bytes a frame not
  // yet whole needs at least; only a frame that can never decode is an error.
  static Result<std::variant<Incomplete, XPCMessage>> decode(std::span<const std::uint8_t> bytes);
  // How many bytes the decoded frame took: the caller removes that many.
  std::size_t wire_size() const { return header_size + static_cast<std::size_t>(body_length); }

  // XPCMessage { flags: [AlwaysSet | WantingReply], message_id: 1, message: Null }
  std::string debug() const;
};

}  // namespace tethra::xpc
