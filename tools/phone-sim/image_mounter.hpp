#pragma once
// The image mounter, which a phone offers twice: as a lockdown service and, inside its network,
// as the RSD shim. Both speak the same property-list commands once connected, so both entry
// points hand their connection to this one loop.
//
// What the phone has mounted, and the manifests it holds, are the phone's state for the
// simulator's life, which a test spans across several runs of the client: the mounted images
// start as the scenario's "mounted_images" (one personalized image when the scenario says
// nothing, none with "developer_tools": false) and grow with every successful MountImage.
#include <cstdint>
#include <optional>
#include <string>

#include "sim.hpp"

namespace phone_sim {

void serve_image_mounter(ServiceContext& context);

// What the phone answers to the personalization queries, which the signing server checks a
// request against.
Json personalization_identifiers(const PhoneConfig& phone);
std::string personalization_nonce(const PhoneConfig& phone);  // raw bytes
std::optional<std::uint64_t> unique_chip_id(const PhoneConfig& phone);

// An older phone ("kind": "classic" in its scenario object): no CoreDeviceProxy, the classic image
// mounter commands (LookupImage, MountImage of a "Developer" image from the staging path) and the
// location service that lockdown starts once that image is mounted.
bool is_classic(const PhoneConfig& phone);
// The major number of the phone's ProductVersion; 0 when it has none.
int major_version(const PhoneConfig& phone);
bool has_classic_developer_image(const PhoneConfig& phone);

// A ticket that the signing server issued: a mount signed with it is accepted.
void remember_ticket(const std::string& ticket);

}  // namespace phone_sim
