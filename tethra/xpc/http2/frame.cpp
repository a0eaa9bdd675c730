#include "tethra/xpc/http2/frame.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tethra/base/endian.hpp"
#include "tethra/base/utf8.hpp"
#include "tethra/xpc/error.hpp"

namespace tethra::xpc::http2 {

namespace {

// Clears the top bit of a 32-bit field; stream ids and window increments both have 31 usable bits.
constexpr std::uint32_t without_reserved_bit = 0x7FFFFFFF;
// A 2-byte identifier followed by a 4-byte value.
constexpr std::size_t setting_size = 6;
constexpr std::size_t window_update_size = 4;
// GOAWAY: last-stream identifier and error code come before the peer's debug text.
constexpr std::size_t goaway_fixed_size = 8;

TethraError xpc_error(XpcErrorKind kind, std::uint64_t value = 0, std::string text = {}) {
  return to_error(XpcError{kind, value, std::move(text)});
}

// Returns only the header, with room reserved for the payload. The caller must append exactly the
// length given in the header, or the peer loses the frame boundaries.
std::vector<std::uint8_t> frame_with_payload(const FrameHeader& header, std::size_t payload_size) {
  std::vector<std::uint8_t> out(frame_header_size);
  out.reserve(frame_header_size + payload_size);
  encode_frame_header(header, std::span(out).first<frame_header_size>());
  return out;
}


bool is_known_setting(std::uint16_t id) {
  return id == static_cast<std::uint16_t>(SettingKind::MaxConcurrentStreams) ||
         id == static_cast<std::uint16_t>(SettingKind::InitialWindowSize);
}

Result<Frame> parse_settings(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  SettingsFrame frame{.settings = {}, .stream_id = header.stream_id, .flags = header.flags};
  // Bytes after the last whole entry are ignored rather than refused.
  const std::size_t count = payload.size() / setting_size;
  frame.settings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = payload.data() + i * setting_size;
    const std::uint16_t id = bytes::load_be16(entry);
    const std::uint32_t value = bytes::load_be32(entry + 2);
    // RFC 9113 section 6.5.2: "An endpoint that receives a SETTINGS frame with any unknown or
    // unsupported identifier MUST ignore that setting."
    if (!is_known_setting(id)) continue;
    // RFC 9113 section 6.5.2: SETTINGS_INITIAL_WINDOW_SIZE "values above the maximum flow-control
    // window size of 2^31-1 MUST be treated as a connection error".
    if (id == static_cast<std::uint16_t>(SettingKind::InitialWindowSize) && value > max_window_size) {
      return fail(TethraError::unexpected_response(
          fmt::format("HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE of {} is above {}", value, max_window_size)));
    }
    frame.settings.push_back(Setting{static_cast<SettingKind>(id), value});
  }
  return frame;
}

Result<Frame> parse_ping(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  // RFC 9113 section 6.7: a length other than 8 and a stream other than 0 are connection errors.
  if (payload.size() != ping_opaque_size) {
    return fail(TethraError::unexpected_response("HTTP/2 ping frame body was not 8 bytes"));
  }
  if (header.stream_id != 0) {
    return fail(TethraError::unexpected_response(fmt::format("HTTP/2 ping frame on stream {}", header.stream_id)));
  }
  PingFrame ping{.opaque = {}, .ack = (header.flags & frame_flag::ack) != 0};
  std::copy(payload.begin(), payload.end(), ping.opaque.begin());
  return ping;
}

TethraError goaway_error(std::span<const std::uint8_t> payload) {
  // Below 8 bytes the fixed fields are incomplete and a marker replaces the text; exactly 8 bytes
  // gives an empty text. The peer's error code is not passed on.
  if (payload.size() < goaway_fixed_size) return xpc_error(XpcErrorKind::HttpGoAway, 0, "<MISSING>");
  return xpc_error(XpcErrorKind::HttpGoAway, 0, bytes::lossy_utf8(payload.subspan(goaway_fixed_size)));
}

Result<Frame> parse_window_update(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  if (payload.size() != window_update_size) {
    return fail(TethraError::unexpected_response("HTTP/2 window update frame body was not 4 bytes"));
  }
  return WindowUpdateFrame{.increment = bytes::load_be32(payload.data()) & without_reserved_bit,
                           .stream_id = header.stream_id};
}

Result<Frame> parse_payload(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  switch (header.type) {
    case frame_type::data:
      // PADDED is not honoured: the phone never pads, and the bytes reach XPC's own framing.
      return DataFrame{.payload = {payload.begin(), payload.end()},
                       .stream_id = header.stream_id,
                       .end_stream = (header.flags & frame_flag::end_stream) != 0};
    case frame_type::headers: return HeadersFrame{.stream_id = header.stream_id};
    case frame_type::rst_stream: return StreamReset{.stream_id = header.stream_id};
    case frame_type::settings: return parse_settings(header, payload);
    case frame_type::ping: return parse_ping(header, payload);
    case frame_type::goaway: return fail(goaway_error(payload));
    case frame_type::window_update: return parse_window_update(header, payload);
    // RFC 9113 sections 5.3.2 and 6.3: the priority scheme is deprecated and its frames may come
    // on any stream in any state; we keep no priorities, so one changes nothing.
    case frame_type::priority: return IgnoredFrame{.type = header.type};
    // We never enable push, and a header block continued past HEADERS is never sent by a phone:
    // both are kept as the faults they have always been.
    case frame_type::push_promise:
    case frame_type::continuation: return fail(xpc_error(XpcErrorKind::UnknownFrame, header.type));
    // RFC 9113 section 4.1: "Implementations MUST ignore and discard frames of unknown types."
    default: return IgnoredFrame{.type = header.type};
  }
}

}  // namespace

// Big-endian layout: length in bytes 0 to 2, type in 3, flags in 4, stream id in 5 to 8.
FrameHeader decode_frame_header(std::span<const std::uint8_t, frame_header_size> bytes) {
  return FrameHeader{
      .length = bytes::load_be24(bytes.data()),
      .type = bytes[3],
      .flags = bytes[4],
      // RFC 9113 section 4.1: the reserved bit "MUST be ignored when receiving".
      .stream_id = bytes::load_be32(bytes.data() + 5) & without_reserved_bit,
  };
}

// The length must fit 24 bits. A 16384-byte DATA frame without flags on stream 1 becomes 00 40 00
// 00 00 00 00 00 01.
void encode_frame_header(const FrameHeader& header, std::span<std::uint8_t, frame_header_size> out) {
  bytes::store_be24(out.data(), header.length);
  out[3] = header.type;
  out[4] = header.flags;
  // RFC 9113 section 4.1: the reserved bit "MUST remain unset (0x00) when sending".
  bytes::store_be32(out.data() + 5, header.stream_id & without_reserved_bit);
}

std::vector<std::uint8_t> SettingsFrame::serialize() const {
  // Two settings give a length of 12 and a frame of 21 bytes; an acknowledgement has none and is
  // just the header.
  const std::size_t length = settings.size() * setting_size;
  auto out = frame_with_payload(
      {.length = static_cast<std::uint32_t>(length), .type = frame_type::settings, .flags = flags, .stream_id = stream_id},
      length);
  for (const Setting& setting : settings) {
    bytes::append_be(out, static_cast<std::uint16_t>(setting.kind));
    bytes::append_be(out, setting.value);
  }
  return out;
}

std::vector<std::uint8_t> PingFrame::serialize() const {
  auto out = frame_with_payload({.length = ping_opaque_size,
                                 .type = frame_type::ping,
                                 .flags = ack ? frame_flag::ack : std::uint8_t{0},
                                 .stream_id = 0},
                                ping_opaque_size);
  out.insert(out.end(), opaque.begin(), opaque.end());
  return out;
}

std::vector<std::uint8_t> WindowUpdateFrame::serialize() const {
  auto out = frame_with_payload(
      {.length = window_update_size, .type = frame_type::window_update, .flags = 0, .stream_id = stream_id},
      window_update_size);
  // Written without masking, so the caller must keep the increment within 31 bits.
  bytes::append_be(out, increment);
  return out;
}

std::vector<std::uint8_t> HeadersFrame::serialize() const {
  // END_HEADERS says the empty block is complete; without it the peer would have to wait for a
  // CONTINUATION frame.
  return frame_with_payload(
      {.length = 0, .type = frame_type::headers, .flags = frame_flag::end_headers, .stream_id = stream_id}, 0);
}

std::vector<std::uint8_t> DataFrame::serialize() const {
  std::vector<std::uint8_t> out;
  append_data_frame(out, stream_id, payload, end_stream);
  return out;
}

void append_data_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::span<const std::uint8_t> payload,
                       bool end_stream) {
  // The buffer may already hold earlier frames, so the header goes at the old end. The span is
  // taken after resize, which may move the storage; for the same reason payload must not point
  // into out.
  const std::size_t at = out.size();
  out.resize(at + frame_header_size);
  encode_frame_header({.length = static_cast<std::uint32_t>(payload.size()),
                       .type = frame_type::data,
                       .flags = end_stream ? frame_flag::end_stream : std::uint8_t{0},
                       .stream_id = stream_id},
                      std::span(out).subspan(at).first<frame_header_size>());
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < frame_header_size) return std::nullopt;
  const FrameHeader header = decode_frame_header(buffer.first<frame_header_size>());
  if (buffer.size() - frame_header_size < header.length) return std::nullopt;

  auto frame = parse_payload(header, buffer.subspan(frame_header_size, header.length));
  if (!frame) return fail(std::move(frame.error()));
  return ParsedFrame{.frame = std::move(*frame), .size = frame_header_size + header.length};
}

}  // namespace tethra::xpc::http2
