// A reply on a lockdown connection (one frame body, XML or binary) through every reading the
// client makes of it: the device error check, then StartSession, GetValue (with the values read
// from it: the product version and the chip identifier) and StartService, and AMFI's reply to the
// Developer Mode reveal, which arrives on a service connection that lockdown opened.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/developer_tools.hpp"
#include "support/service_reply.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/services/amfi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = fuzz_support::service_reply(data, size);
  if (!reply) return 0;
  (void)tethra::lockdown::check_session_reply(*reply);
  (void)tethra::lockdown::service_from_reply(*reply);
  (void)tethra::amfi::reveal_reply_result(*reply);
  if (auto got = tethra::lockdown::value_from_reply(*reply)) {
    (void)tethra::lockdown::is_legacy_product_version(*got);
    (void)trovia::chip_id_from(*got);
  }
  return 0;
}
