// The signing request made from what the phone and the web give: the phone's reply to
// QueryPersonalizationIdentifiers and the downloaded build manifest. The first two bytes (big
// endian) are the length of the phone's reply, the rest is the build manifest file. Beyond the
// identity that fits the phone, every identity of the manifest is also run through the item
// preparation, so that the rules are reached without the board and chip having to match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/device/connection.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/tss/tss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tss = tethra::tss;
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < 2) return 0;
  const std::size_t phone_size = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
  const auto phone = in.subspan(2, phone_size);
  const auto manifest_bytes = in.subspan(2 + phone_size);

  auto manifest = tethra::image_mounter::parse_build_manifest(manifest_bytes);
  if (!manifest) return 0;
  if (const auto* identities = manifest->get_array("BuildIdentities")) {
    for (const auto& value : *identities) {
      const auto* identity = value.as<tethra::plist::Dictionary>();
      if (identity == nullptr) continue;
      if (const auto* board = identity->get("ApBoardID")) (void)tss::read_identifier(*board);
      tss::TSSRequest request("00000000-0000-0000-0000-000000000000");
      (void)request.populate_from_manifest(*identity, tss::personalization_parameters(),
                                           tss::restore_request_rules(*identity));
      (void)request.body();
    }
  }

  auto value = tethra::parse_frame_body(phone);
  if (!value) return 0;
  auto* reply = value->as<tethra::plist::Dictionary>();
  if (reply == nullptr) return 0;
  auto identifiers = tethra::image_mounter::identifiers_from_reply(*reply);
  if (!identifiers) return 0;
  auto ids = tss::board_and_chip(*identifiers);
  if (!ids) return 0;
  tss::TSSRequest request("00000000-0000-0000-0000-000000000000");
  if (!tss::personalize(request, *identifiers, *ids, tethra::plist::Data(32, 0xAB), 0x1122334455667788u, *manifest))
    return 0;
  (void)request.body();
  return 0;
}
