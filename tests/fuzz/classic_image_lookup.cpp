// What the client reads for a phone before iOS 17: a LookupImage reply (one frame body, XML or
// binary) through the device error check and the mounted-or-not reading, and the same bytes taken
// as the downloaded signature file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/service_reply.hpp"
#include "tethra/services/mobile_image_mounter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mounter = tethra::image_mounter;
  (void)mounter::classic_signature(std::span(data, size));
  auto reply = fuzz_support::service_reply(data, size);
  if (!reply) return 0;
  (void)mounter::image_mounted_from_lookup(*reply);
  return 0;
}
