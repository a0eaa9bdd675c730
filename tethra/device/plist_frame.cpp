#include "tethra/device/plist_frame.hpp"

#include <limits>

#include "tethra/base/endian.hpp"
#include "tethra/base/log.hpp"

namespace tethra {

Result<std::vector<std::uint8_t>> encode_plist_frame(std::span<const std::uint8_t> body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail(TethraError::Kind::IntegerOverflow);
  std::vector<std::uint8_t> frame;
  frame.reserve(plist_frame_header_size + body.size());
  bytes::append_be(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Result<PlistFrameStep> decode_plist_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < plist_frame_header_size) return FrameIncomplete{plist_frame_header_size};
  const std::uint32_t length = bytes::load_be32(bytes.data());
  if (length > max_plist_frame) {
    log::module<"tethra::lockdown::connection">()
        ->error("Property list frame of {} bytes is above the limit of {}", length, max_plist_frame);
    return fail(TethraError::unexpected_response("property list frame too large"));
  }
  const std::size_t total = plist_frame_header_size + length;
  if (bytes.size() < total) return FrameIncomplete{total};
  return PlistFrame{bytes.subspan(plist_frame_header_size, length), total};
}

}  // namespace tethra
