// An XPC object payload. What decodes must encode to bytes that decode to the same encoding, and
// convert to a property list.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/xpc/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto object = tethra::xpc::XPCObject::decode(std::span(data, size));
  if (!object) return 0;
  const auto encoded = object->encode();
  auto again = tethra::xpc::XPCObject::decode(encoded);
  if (!again || again->encode() != encoded) __builtin_trap();
  (void)object->to_plist();
  (void)object->debug();
  return 0;
}
