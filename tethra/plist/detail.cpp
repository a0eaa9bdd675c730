/*
 * Converts between second counts from 2001-01-01 and calendar fields, writes dates and reals as
 * text, and gathers dictionary entries while merging repeated keys. Both date directions pass
 * through day numbers counted from 1970 and shift them by reference_day, so the two day helpers
 * must keep the same epoch. Range checks sit in seconds_from_civil and format_date;
 * civil_from_seconds makes none.
 */
#include "tethra/plist/detail.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tethra::plist::detail {

namespace {

constexpr std::int64_t seconds_per_day = 86400;
// 2001-01-01 counted in days from 1970-01-01.
constexpr std::int64_t reference_day = 11323;

// Proleptic Gregorian calendar conversions after Howard Hinnant's "chrono-compatible
// low-level date algorithms"; days are counted from 1970-01-01.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years start in March here, so a leap day comes last and shifts no month start.
  y -= m <= 2;
  // Division truncates toward zero; subtracting 399 makes it round down, so year -1 falls in era
  // -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 2001-01-01 has y 2000, era 5, yoe 0 and doy 306, so 730485 + 306 - 719468 = 11323, which is
  // reference_day.
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, CivilTime& t) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing. On the last day of an era, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399; without the last term it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

CivilTime civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / seconds_per_day;
  std::int64_t rest = seconds % seconds_per_day;
  // The remainder takes the sign of the dividend: -1 yields day 0 and rest -1, corrected to day -1
  // and 86399, or 2000-12-31T23:59:59.
  if (rest < 0) {
    rest += seconds_per_day;
    --days;
  }
  CivilTime t;
  civil_from_days(days + reference_day, t);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

std::optional<std::int64_t> seconds_from_civil(const CivilTime& t) {
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return std::nullopt;
  // Needs the month check above, because days_in_month indexes its table with the month.
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(t.year, t.month, t.day) - reference_day;
  return days * seconds_per_day + t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<std::string> format_date(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // Floor, not truncation: -0.5 belongs to the second before the reference date. The cast to an
  // integer must wait until the range check has passed.
  const double whole = std::floor(seconds);
  if (whole < static_cast<double>(earliest_date_seconds) || whole > static_cast<double>(latest_date_seconds))
    return std::nullopt;
  const CivilTime t = civil_from_seconds(static_cast<std::int64_t>(whole));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return std::string(text);
}

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
  char text[64];
  // to_chars writes no terminating NUL, so the string ends at result.ptr.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void DictionaryBuilder::add(std::string key, Value value) {
  // The key is copied into the index, which leaves the original free to be moved into entries_
  // below.
  const auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (!inserted) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// index_ guarantees the uniqueness that from_unique_entries is promised. It still holds the old
// positions afterwards, so a finished builder must not be filled again.
Dictionary DictionaryBuilder::finish() && { return Dictionary::from_unique_entries(std::move(entries_)); }

}  // namespace tethra::plist::detail
