/*
 * Builds and reads the daemon's packets, each a 16-byte header followed by a property list.
 * Outgoing, RawPacket::make serialises the dictionary and fills in the size, and encode joins
 * header and body. Incoming, frame_reply finds where a reply ends without parsing it, and
 * parse_reply_body reads the body; decode_reply does both in one call. The size field counts the
 * header as well as the body throughout.
 */
#include "tethra/usbmuxd/raw_packet.hpp"

#include <limits>

#include <fmt/format.h>

#include "tethra/base/endian.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::usbmuxd {

// Four little-endian 32-bit fields at offsets 0, 4, 8 and 12; decode_header must read the same
// layout.
std::array<std::uint8_t, header_size> encode_header(const PacketHeader& header) {
  std::array<std::uint8_t, header_size> out{};
  bytes::store_le<std::uint32_t>(out.data(), header.size);
  bytes::store_le<std::uint32_t>(out.data() + 4, header.version);
  bytes::store_le<std::uint32_t>(out.data() + 8, header.message);
  bytes::store_le<std::uint32_t>(out.data() + 12, header.tag);
  return out;
}

PacketHeader decode_header(std::span<const std::uint8_t, header_size> raw) {
  const auto field = [&](std::size_t at) { return bytes::load_le<std::uint32_t>(raw.data() + at); };
  return PacketHeader{field(0), field(4), field(8), field(12)};
}

Result<RawPacket> RawPacket::make(const plist::Dictionary& dictionary, std::uint32_t version, std::uint32_t message,
                                  std::uint32_t tag) {
  auto xml = plist::to_xml_checked(plist::Value(dictionary));
  if (!xml) {
    if (xml.error().kind == plist::WriteError::Kind::InvalidUtf8) return fail(TethraError::utf8(xml.error().reason));
    return fail(TethraError::plist(xml.error().reason));
  }
  std::string body = std::move(*xml);
  // Subtracting from the maximum avoids a sum that could wrap; the largest body allowed is
  // 4294967279 bytes.
  if (body.size() > std::numeric_limits<std::uint32_t>::max() - header_size) return fail(TethraError::Kind::IntegerOverflow);
  const auto size = static_cast<std::uint32_t>(body.size() + header_size);
  return RawPacket{PacketHeader{size, version, message, tag}, std::move(body)};
}

std::vector<std::uint8_t> RawPacket::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(header_size + body.size());
  const auto head = encode_header(header);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::uint32_t> reply_body_length(std::span<const std::uint8_t, header_size> header) {
  const PacketHeader h = decode_header(header);
  // Without this check the subtraction at the end would wrap to a huge length. A size of exactly
  // 16 is accepted and means an empty body.
  if (h.size < header_size) {
    return fail(TethraError::unexpected_response(
        fmt::format("usbmuxd reply size {} is smaller than the 16-byte header", h.size)));
  }
  if (h.size > max_reply_size) {
    return fail(TethraError::unexpected_response(
        fmt::format("usbmuxd reply size {} exceeds the limit of {} bytes", h.size, max_reply_size)));
  }
  return h.size - static_cast<std::uint32_t>(header_size);
}

Result<plist::Dictionary> parse_reply_body(std::span<const std::uint8_t> body) {
  auto value = plist::parse(body);
  if (!value) return fail(TethraError::plist(value.error().reason));
  auto* dictionary = value->as<plist::Dictionary>();
  if (dictionary == nullptr) return fail(TethraError::plist("usbmuxd reply is not a dictionary"));
  return std::move(*dictionary);
}

// Incomplete carries the total needed from the start of the packet, not the number still missing.
// With a size field of 116, 10 bytes give Incomplete{16}, 16 bytes give Incomplete{116}, and 116
// or more give a 100-byte body with consumed 116. The body is a view into the caller's bytes,
// which must outlive it.
Result<FrameStep> frame_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_size) return Incomplete{header_size};
  auto body_length = reply_body_length(bytes.first<header_size>());
  if (!body_length) return fail(std::move(body_length.error()));
  const std::size_t total = header_size + *body_length;
  if (bytes.size() < total) return Incomplete{total};
  return ReplyFrame{bytes.subspan(header_size, *body_length), total};
}

Result<ReplyStep> decode_reply(std::span<const std::uint8_t> bytes) {
  auto step = frame_reply(bytes);
  if (!step) return fail(std::move(step.error()));
  const auto* frame = std::get_if<ReplyFrame>(&*step);
  if (frame == nullptr) return std::get<Incomplete>(*step);
  auto dictionary = parse_reply_body(frame->body);
  if (!dictionary) return fail(std::move(dictionary.error()));
  // The dictionary owns its data, so this result, unlike a ReplyFrame, does not depend on the
  // input buffer.
  return DecodedReply{std::move(*dictionary), frame->consumed};
}

}  // namespace tethra::usbmuxd
