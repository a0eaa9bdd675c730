/*
 * Turns the version string a phone reports into the way a location command takes. The string is
 * read from the front by a helper that removes the digits it parsed, and the resulting major and
 * minor are compared with 17.4. Only a version that was read as 17.0 to 17.3 ends in an error.
 */
#include "core/ios_version.hpp"

#include <charconv>

namespace trovia {
namespace {

// On success the digits are cut off `text`, so the caller looks straight at what follows them; on
// failure `text` is unchanged. A number too large for `unsigned` fails too.
std::optional<unsigned> leading_number(std::string_view& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<IosVersion> parse_ios_version(std::string_view product_version) {
  std::string_view rest = product_version;
  const auto major = leading_number(rest);
  if (!major) return std::nullopt;
  // "18" alone is a whole version: the phone names no minor release.
  if (rest.empty()) return IosVersion{*major, 0};
  if (rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  const auto minor = leading_number(rest);
  if (!minor) return std::nullopt;
  // "17.4.1" passes with ".1" left over, while "17.4b" is refused.
  if (!rest.empty() && rest.front() != '.') return std::nullopt;
  return IosVersion{*major, *minor};
}

Result<LocationPath> location_path(const std::optional<std::string>& product_version) {
  if (!product_version) return LocationPath::Tunnel;
  const auto version = parse_ios_version(*product_version);
  if (!version) return LocationPath::Tunnel;
  if (version->major > 17 || (version->major == 17 && version->minor >= 4)) return LocationPath::Tunnel;
  if (version->major == 17) {
    // CoreDeviceProxy arrived with 17.4; before it, the tunnel needs a network pairing.
    return std::unexpected(Error::message("This iPhone runs iOS " + *product_version +
                                          ", which offers no way in over USB; update it to iOS 17.4 or later."));
  }
  return LocationPath::Classic;
}

}  // namespace trovia
