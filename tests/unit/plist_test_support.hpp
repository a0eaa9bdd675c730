#pragma once
// Helpers shared by the property-list tests.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/plist/plist.hpp"

namespace tethra::plist::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Value equality that also tells NaN from NaN as equal and -0.0 from 0.0 as different.
inline bool equivalent(const Value& a, const Value& b);

inline bool equivalent_real(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool equivalent(const Value& a, const Value& b) {
  if (a.storage().index() != b.storage().index()) return false;
  if (const double* x = a.as<double>()) return equivalent_real(*x, *b.as<double>());
  if (const Date* x = a.as<Date>()) return equivalent_real(x->seconds, b.as<Date>()->seconds);
  if (const Array* x = a.as<Array>()) {
    const Array& y = *b.as<Array>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!equivalent((*x)[i], y[i])) return false;
    return true;
  }
  if (const Dictionary* x = a.as<Dictionary>()) {
    const Dictionary& y = *b.as<Dictionary>();
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || !equivalent(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

}  // namespace tethra::plist::testing
