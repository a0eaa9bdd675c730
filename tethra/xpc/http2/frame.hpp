#pragma once
// The HTTP/2 frames that carry RemoteXPC (RFC 9113 section 4.1): what the client sends, and what
// it accepts from the phone. Serialising yields bytes and parsing reads a byte span; nothing here
// does I/O. RemoteXPC uses none of HTTP's header semantics, so no header block is ever encoded
// or decoded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tethra/base/result.hpp"

namespace tethra::xpc::http2 {

inline constexpr std::size_t frame_header_size = 9;
// RFC 9113 section 4.2: the payload length is a 24-bit field.
inline constexpr std::uint32_t max_frame_payload = 0xFFFFFF;

namespace frame_type {
inline constexpr std::uint8_t data = 0x0;
inline constexpr std::uint8_t headers = 0x1;
inline constexpr std::uint8_t priority = 0x2;
inline constexpr std::uint8_t rst_stream = 0x3;
inline constexpr std::uint8_t settings = 0x4;
inline constexpr std::uint8_t push_promise = 0x5;
inline constexpr std::uint8_t ping = 0x6;
inline constexpr std::uint8_t goaway = 0x7;
inline constexpr std::uint8_t window_update = 0x8;
inline constexpr std::uint8_t continuation = 0x9;
}  // namespace frame_type

namespace frame_flag {
inline constexpr std::uint8_t end_stream = 0x1;  // DATA
inline constexpr std::uint8_t ack = 0x1;         // SETTINGS and PING
inline constexpr std::uint8_t end_headers = 0x4;  // HEADERS
}  // namespace frame_flag

// The fixed 9-byte header in front of every frame.
struct FrameHeader {
  std::uint32_t length = 0;  // 24 bits on the wire
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;  // 31 bits; the reserved top bit is dropped on reading and never written

  bool operator==(const FrameHeader&) const = default;
};

FrameHeader decode_frame_header(std::span<const std::uint8_t, frame_header_size> bytes);
void encode_frame_header(const FrameHeader& header, std::span<std::uint8_t, frame_header_size> out);

// RFC 9113 section 6.9.1: no flow-control window may exceed 2^31-1 bytes.
inline constexpr std::uint32_t max_window_size = 0x7FFFFFFF;

// The settings we act on or check; every other identifier is skipped when read.
enum class SettingKind : std::uint16_t { MaxConcurrentStreams = 3, InitialWindowSize = 4 };

struct Setting {
  SettingKind kind;
  std::uint32_t value;

  bool operator==(const Setting&) const = default;
};

struct SettingsFrame {
  std::vector<Setting> settings;
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;

  std::vector<std::uint8_t> serialize() const;
  bool operator==(const SettingsFrame&) const = default;
};

struct WindowUpdateFrame {
  std::uint32_t increment;
  std::uint32_t stream_id;

  std::vector<std::uint8_t> serialize() const;
  bool operator==(const WindowUpdateFrame&) const = default;
};

// Always sent with an empty header block: the phone only needs the stream to exist.
struct HeadersFrame {
  std::uint32_t stream_id;

  std::vector<std::uint8_t> serialize() const;
  bool operator==(const HeadersFrame&) const = default;
};

// The payload must fit the 24-bit length; the client never builds one above 16384 bytes.
struct DataFrame {
  std::vector<std::uint8_t> payload;
  std::uint32_t stream_id;
  bool end_stream = false;

  std::vector<std::uint8_t> serialize() const;
  bool operator==(const DataFrame&) const = default;
};

// RST_STREAM from the phone; its error code is of no use to us.
struct StreamReset {
  std::uint32_t stream_id;

  bool operator==(const StreamReset&) const = default;
};

// PING (RFC 9113 section 6.7): eight opaque bytes that the answer carries back unchanged.
inline constexpr std::size_t ping_opaque_size = 8;

struct PingFrame {
  std::array<std::uint8_t, ping_opaque_size> opaque{};
  bool ack = false;

  std::vector<std::uint8_t> serialize() const;
  bool operator==(const PingFrame&) const = default;
};

// A frame that asks nothing of us: PRIORITY, since we do not prioritise, and any type this client
// does not know. Only its type is kept, for the log.
struct IgnoredFrame {
  std::uint8_t type;

  bool operator==(const IgnoredFrame&) const = default;
};

using Frame =
    std::variant<SettingsFrame, WindowUpdateFrame, HeadersFrame, DataFrame, StreamReset, PingFrame, IgnoredFrame>;

struct ParsedFrame {
  Frame frame;
  std::size_t size;  // header and payload: what the caller removes from the front of its buffer
};

// Appends a whole DATA frame to `out`, so that a sender copies each payload once, straight into
// its output buffer, instead of into a DataFrame first.
void append_data_frame(std::vector<std::uint8_t>& out, std::uint32_t stream_id,
                       std::span<const std::uint8_t> payload, bool end_stream = false);

// One frame from the front of the buffer. Empty when the buffer does not hold a whole frame yet;
// nothing is consumed in that case or on an error.
Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> buffer);

}  // namespace tethra::xpc::http2
