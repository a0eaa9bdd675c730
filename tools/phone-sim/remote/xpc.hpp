#pragma once
// The phone's own reading and writing of XPC objects and of the message frames that carry them
// over HTTP/2. Written for the simulator alone: the client's codec is the thing under test.
//
// Integers are little-endian. An object payload is the magic 0x42133742, version 5, then one
// typed object; a message frame is the magic 0x29B00B92, flags, body length and message id
// (24 bytes), then the payload when the body length is not zero.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plist_json.hpp"

namespace phone_sim::xpc {

struct Object;
using Entries = std::vector<std::pair<std::string, Object>>;  // wire order
using Elements = std::vector<Object>;

struct Uuid {
  std::string bytes;  // 16
};
struct Date {
  std::uint64_t nanoseconds = 0;  // since 1970
};
struct Data {
  std::string bytes;
};
struct FileTransfer {
  std::uint64_t id = 0;
  std::shared_ptr<Object> data;
};

struct Object {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Date, std::string, Data, Uuid, Elements,
               Entries, FileTransfer>
      value;

  bool is_dictionary() const { return std::holds_alternative<Entries>(value); }
  // The value under key when this is a dictionary that holds it.
  const Object* find(std::string_view key) const;
};

inline constexpr std::uint32_t always_set = 0x00000001;
inline constexpr std::uint32_t data_flag = 0x00000100;
inline constexpr std::uint32_t wanting_reply = 0x00010000;
inline constexpr std::uint32_t reply_flag = 0x00020000;
inline constexpr std::uint32_t init_handshake = 0x00400000;

struct Message {
  std::uint32_t flags = always_set;
  std::optional<Object> object;
  std::uint64_t id = 0;
};

inline constexpr std::size_t header_size = 24;
// A phone would not take a message this large from a host; anything above is a broken frame.
inline constexpr std::uint64_t max_body = 64ull * 1024 * 1024;

std::string encode(const Object& object);
std::string encode(const Message& message);

// How much of a buffer one message takes: nullopt while the frame is incomplete.
struct Decoded {
  Message message;
  std::size_t size = 0;
};
std::expected<std::optional<Decoded>, std::string> decode_message(std::string_view bytes);
std::expected<Object, std::string> decode_object(std::string_view payload);

// JSON in the record: dictionaries as objects in wire order, reals and integers as numbers,
// data as {"$data": base64}, UUIDs as their text, dates as {"$date_ns": N}, null as null.
Json to_json(const Object& object);
// From a scenario: integers become Int64 (UInt64 above its range), reals Double, and the tagged
// objects {"$uint64": N}, {"$int64": N}, {"$real": X}, {"$data": base64}, {"$uuid": text},
// {"$null": true} the other types.
Object from_json(const Json& value);

}  // namespace phone_sim::xpc
