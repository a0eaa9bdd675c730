// The phone's RSD handshake reply: as an XPC object payload, as it arrives, and as a property
// list, which reaches the table reader with shapes XPC cannot produce.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/plist/plist.hpp"
#include "tethra/services/rsd.hpp"
#include "tethra/xpc/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto object = tethra::xpc::XPCObject::decode(bytes)) (void)tethra::RsdHandshake::from_reply(object->to_plist());
  if (auto value = tethra::plist::parse(bytes)) (void)tethra::RsdHandshake::from_reply(*value);
  return 0;
}
