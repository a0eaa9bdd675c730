#include "tethra/usbmuxd/raw_packet.hpp"

#include <limits>

#include <fmt/format.h>

#include "tethra/plist/plist.hpp"

namespace tethra::usbmuxd {
namespace {

void put_le32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::array<std::uint8_t, header_size> encode_header(const PacketHeader& header) {
  std::array<std::uint8_t, header_size> out{};
  put_le32(out.data(), header.size);
  put_le32(out.data() + 4, header.version);
  put_le32(out.data() + 8, header.message);
  put_le32(out.data() + 12, header.tag);
  return out;
}

PacketHeader decode_header(std::span<const std::uint8_t, header_size> bytes) {
  return PacketHeader{get_le32(bytes.data()), get_le32(bytes.data() + 4), get_le32(bytes.data() + 8),
                      get_le32(bytes.data() + 12)};
}

Result<RawPacket> RawPacket::make(const plist::Dictionary& dictionary, std::uint32_t version, std::uint32_t message,
                                  std::uint32_t tag) {
  auto xml = plist::to_xml_checked(plist::Value(dictionary));
  if (!xml) {
    if (xml.error().kind == plist::WriteError::Kind::InvalidUtf8) return fail(TethraError::utf8(xml.error().reason));
    return fail(TethraError::plist(xml.error().reason));
  }
  std::string body = std::move(*xml);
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

Result<ReplyStep> decode_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_size) return Incomplete{header_size};
  auto body_length = reply_body_length(bytes.first<header_size>());
  if (!body_length) return fail(std::move(body_length.error()));
  const std::size_t total = header_size + *body_length;
  if (bytes.size() < total) return Incomplete{total};
  auto dictionary = parse_reply_body(bytes.subspan(header_size, *body_length));
  if (!dictionary) return fail(std::move(dictionary.error()));
  return DecodedReply{std::move(*dictionary), total};
}

}  // namespace tethra::usbmuxd
