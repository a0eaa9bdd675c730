#pragma once
// The property-list value model. Dictionaries keep insertion order, because request key orders
// are wire orders; integers keep their sign over the whole signed and unsigned 64-bit range.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tethra/base/ordered_map.hpp"

namespace tethra::plist {

class Value;

// An integer as the property list stores it: negative values are signed, values above
// INT64_MAX unsigned; in between both readings agree.
class Integer {
 public:
  constexpr Integer() = default;
  constexpr static Integer from_signed(std::int64_t v) { return Integer(static_cast<std::uint64_t>(v), v < 0); }
  constexpr static Integer from_unsigned(std::uint64_t v) { return Integer(v, false); }

  constexpr bool is_negative() const { return negative_; }
  constexpr std::optional<std::int64_t> as_signed() const {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  constexpr std::optional<std::uint64_t> as_unsigned() const {
    if (negative_) return std::nullopt;
    return bits_;
  }
  // The raw two's-complement bits, as the binary format stores them.
  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool operator==(const Integer&) const = default;

 private:
  constexpr Integer(std::uint64_t bits, bool negative) : bits_(bits), negative_(negative) {}
  std::uint64_t bits_ = 0;
  bool negative_ = false;
};

struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// Seconds since 2001-01-01T00:00:00Z, the reference date of the format.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

class Dictionary : public OrderedMap<Dictionary, Value> {
 public:
  using OrderedMap::OrderedMap;

  // Typed look-ups: empty when the key is missing or holds another type.
  const std::string* get_string(std::string_view key) const;
  const Data* get_data(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<Integer> get_integer(std::string_view key) const;
  const Dictionary* get_dictionary(std::string_view key) const;
  const Array* get_array(std::string_view key) const;
};

class Value {
 public:
  using Storage = std::variant<bool, Integer, double, std::string, Data, Date, Uid, Array, Dictionary>;

  Value() : v_(Dictionary{}) {}
  Value(bool b) : v_(b) {}
  Value(Integer i) : v_(i) {}
  Value(int i) : v_(Integer::from_signed(i)) {}
  Value(std::int64_t i) : v_(Integer::from_signed(i)) {}
  Value(std::uint64_t i) : v_(Integer::from_unsigned(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Uid u) : v_(u) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* as() { return std::get_if<T>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

inline const std::string* Dictionary::get_string(std::string_view key) const {
  const Value* v = get(key);
  return v ? v->as<std::string>() : nullptr;
}
inline const Data* Dictionary::get_data(std::string_view key) const {
  const Value* v = get(key);
  return v ? v->as<Data>() : nullptr;
}
inline std::optional<bool> Dictionary::get_bool(std::string_view key) const {
  const Value* v = get(key);
  if (const bool* b = v ? v->as<bool>() : nullptr) return *b;
  return std::nullopt;
}
inline std::optional<Integer> Dictionary::get_integer(std::string_view key) const {
  const Value* v = get(key);
  if (const Integer* i = v ? v->as<Integer>() : nullptr) return *i;
  return std::nullopt;
}
inline const Dictionary* Dictionary::get_dictionary(std::string_view key) const {
  const Value* v = get(key);
  return v ? v->as<Dictionary>() : nullptr;
}
inline const Array* Dictionary::get_array(std::string_view key) const {
  const Value* v = get(key);
  return v ? v->as<Array>() : nullptr;
}

}  // namespace tethra::plist
