#pragma once
// The image mounter, which a phone offers twice: as a lockdown service and, inside its network,
// as the RSD shim. Both speak the same property-list commands once connected, so both entry
// points hand their connection to this one loop.
//
// What the phone has mounted is the phone's state for the simulator's life: it starts as the
// scenario's "mounted_images" (one personalized image when the scenario says nothing, none with
// "developer_tools": false) and grows with every successful MountImage.
#include "sim.hpp"

namespace phone_sim {

void serve_image_mounter(ServiceContext& context);

}  // namespace phone_sim
