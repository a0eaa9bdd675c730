// A reply of the image mounter (one frame body, XML or binary) through the device error check and
// every reading the client makes of a reply: the mounted-image list and whether it holds the
// developer tools, the manifest, the nonce, the personalization identifiers and the board and chip
// read from them, and the upload and mount statuses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/developer_tools.hpp"
#include "support/service_reply.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/tss/tss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mounter = tethra::image_mounter;
  auto reply = fuzz_support::service_reply(data, size);
  if (!reply) return 0;
  if (auto entries = mounter::entries_from_reply(*reply)) (void)trovia::has_developer_tools(*entries);
  (void)mounter::manifest_from_reply(*reply);
  (void)mounter::nonce_from_reply(*reply);
  if (auto identifiers = mounter::identifiers_from_reply(*reply)) (void)tethra::tss::board_and_chip(*identifiers);
  (void)mounter::check_receive_bytes_ack(*reply);
  (void)mounter::check_upload_complete(*reply);
  (void)mounter::check_mount_complete(*reply);
  return 0;
}
