// AMFI's lockdown service: {"action": 0} asks the phone to show the Developer Mode switch in
// Settings. The phone answers {"success": true}; scenarios change that through the service's rules.
#include "sim.hpp"

namespace phone_sim {

namespace {

void serve_amfi(ServiceContext& context) {
  for (;;) {
    auto request = context.read_request();
    if (!request || request->is_null()) return;
    const Fault* fault = context.fault_for(*request);
    if (!context.reply({{"success", true}}, fault)) return;
  }
}

const ServiceRegistration amfi("com.apple.amfi.lockdown", serve_amfi);

}  // namespace

}  // namespace phone_sim
