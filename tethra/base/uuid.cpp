#include "tethra/base/uuid.hpp"

#include <openssl/rand.h>

namespace tethra {

Result<UuidBytes> random_uuid_v4() {
  UuidBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(TethraError::internal_error("the random number generator failed"));
  }
  // RFC 9562: version 4 in the high nibble of byte 6, variant 0b10 in the top bits of byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

Result<std::string> random_uuid_v4_text() {
  auto bytes = random_uuid_v4();
  if (!bytes) return fail(bytes.error());
  return uuid_text(*bytes);
}

}  // namespace tethra
