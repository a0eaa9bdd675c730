// The reply to a CoreDevice invocation: as an XPC object payload, and as a property list.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/plist/plist.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/xpc/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto object = tethra::xpc::XPCObject::decode(bytes)) (void)tethra::core_device::interpret_reply(object->to_plist());
  if (auto value = tethra::plist::parse(bytes)) (void)tethra::core_device::interpret_reply(*value);
  return 0;
}
