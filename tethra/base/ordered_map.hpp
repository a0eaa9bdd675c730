#pragma once
// A dictionary whose keys keep their insertion order, which is the order they go on the wire.
// Property lists and XPC messages are small, so a linear look-up beats any index.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tethra {

// `Derived` is the dictionary type itself, so that building calls return it; `Value` may still be
// incomplete where the dictionary is declared, since a value can hold a dictionary.
template <class Derived, class Value>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }

  // Takes entries whose keys are already distinct as they stand, without the linear look-up
  // of set() per key: readers merge duplicates themselves and must stay linear in the input.
  static Derived from_unique_entries(std::vector<Entry> entries) {
    Derived d;
    static_cast<OrderedMap&>(d).entries_ = std::move(entries);
    return d;
  }

  // Replaces the value of an existing key in place; appends a new key at the end.
  Derived& set(std::string key, Value value) {
    if (Value* existing = get(key)) {
      *existing = std::move(value);
    } else {
      entries_.emplace_back(std::move(key), std::move(value));
    }
    return static_cast<Derived&>(*this);
  }

  const Value* get(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  Value* get(std::string_view key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return get(key) != nullptr; }

  bool erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Derived& a, const Derived& b) {
    return static_cast<const OrderedMap&>(a).entries_ == static_cast<const OrderedMap&>(b).entries_;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tethra
