// The phone's side of a device connection: arbitrary bytes read as property-list frames, each
// body read as a reply, until the bytes give out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "tethra/device/connection.hpp"
#include "tethra/device/plist_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  for (;;) {
    auto step = tethra::decode_plist_frame(rest);
    if (!step) return 0;
    const auto* frame = std::get_if<tethra::PlistFrame>(&*step);
    if (frame == nullptr) return 0;
    if (auto value = tethra::parse_frame_body(frame->body)) {
      if (auto* dictionary = value->as<tethra::plist::Dictionary>()) (void)tethra::check_reply_error(std::move(*dictionary));
    }
    rest = rest.subspan(frame->consumed);
  }
}
