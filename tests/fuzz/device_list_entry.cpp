// Arbitrary bytes as one device-list entry (a property list) and as a network address.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/plist/plist.hpp"
#include "tethra/usbmuxd/des.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tethra::usbmuxd::decode_network_address(std::span(data, size));
  auto value = tethra::plist::parse(std::span(data, size));
  if (!value) return 0;
  auto entry = tethra::usbmuxd::DeviceListResponse::from_plist(*value);
  if (entry) (void)entry->into_usbmuxd_dev();
  return 0;
}
