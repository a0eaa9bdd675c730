#pragma once
// Which way a location command reaches a phone, by the iOS version its lockdown session reported.
// Every location command decides here, and only here.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trovia {

struct IosVersion {
  unsigned major = 0;
  unsigned minor = 0;
};

// "17.4.1" gives 17.4; the major and minor parts must be decimal numbers, the rest is ignored.
std::optional<IosVersion> parse_ios_version(std::string_view product_version);

enum class LocationPath {
  // CoreDeviceProxy, the tunnel and the CoreDevice location service: iOS 17.4 and later.
  Tunnel,
  // Lockdown starts the location service directly, once the classic developer disk image is
  // mounted: iOS 16 and earlier.
  Classic,
};

// The path for a phone, or the one sentence that says why none serves it. A version that is
// missing or cannot be read keeps the tunnel: the phone gets the chance to answer for itself.
Result<LocationPath> location_path(const std::optional<std::string>& product_version);

}  // namespace trovia
