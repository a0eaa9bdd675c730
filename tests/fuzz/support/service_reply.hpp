// A service's reply as the connection hands it over: one frame body read as a property list, a
// dictionary, with the device's error already told apart. Empty when it never gets that far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tethra/device/connection.hpp"

namespace fuzz_support {

inline std::optional<tethra::plist::Dictionary> service_reply(const std::uint8_t* data, std::size_t size) {
  auto value = tethra::parse_frame_body(std::span(data, size));
  if (!value) return std::nullopt;
  auto* dictionary = value->as<tethra::plist::Dictionary>();
  if (dictionary == nullptr) return std::nullopt;
  auto reply = tethra::check_reply_error(*dictionary);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace fuzz_support
