#pragma once
// Pieces shared by the property-list readers, the XML writer and the debug rendering.
// Not part of the library's interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tethra/plist/value.hpp"

namespace tethra::plist::detail {

// Characters an XML 1.0 document may carry.
constexpr bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Dates are seconds from 2001-01-01T00:00:00Z; the text form covers whole seconds of the
// years 1 to 9999, the range of the ISO 8601 form "YYYY-MM-DDTHH:MM:SSZ".
struct CivilTime {
  std::int64_t year = 2001;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
inline constexpr std::int64_t earliest_date_seconds = -63113904000;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t latest_date_seconds = 252423993599;    // 9999-12-31T23:59:59Z

CivilTime civil_from_seconds(std::int64_t seconds);
// Empty when a field is out of its range (month 13, February 30, hour 24...).
std::optional<std::int64_t> seconds_from_civil(const CivilTime& t);
// Whole seconds, rounded down; empty when not finite or outside the years 1 to 9999.
std::optional<std::string> format_date(double seconds);

// The shortest text that reads back as the same double ("1", "0.1", "1e+300"); non-finite
// values in the spelling Apple writes: "nan", "+infinity", "-infinity".
std::string format_real(double value);

// Collects dictionary entries in reading order. A repeated key replaces the earlier value but
// keeps the earlier position, in constant time per key.
class DictionaryBuilder {
 public:
  void add(std::string key, Value value);
  Dictionary finish() &&;

 private:
  std::vector<Dictionary::Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tethra::plist::detail
