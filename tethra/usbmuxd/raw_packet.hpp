#pragma once
// The daemon's packet: a 16-byte little-endian header followed by a property-list body. Encoding
// and decoding are pure; the connection feeds them bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"

namespace tethra::usbmuxd {

inline constexpr std::size_t header_size = 16;
inline constexpr std::uint32_t plist_version = 1;
inline constexpr std::uint32_t plist_message = 8;

// Largest reply we accept, header included. A device list of many phones or a pairing record is a
// few kilobytes; the cap stops a broken peer from making us allocate gigabytes on its word.
inline constexpr std::uint32_t max_reply_size = 16 * 1024 * 1024;

struct PacketHeader {
  std::uint32_t size = 0;  // header plus body
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
  bool operator==(const PacketHeader&) const = default;
};

std::array<std::uint8_t, header_size> encode_header(const PacketHeader& header);
PacketHeader decode_header(std::span<const std::uint8_t, header_size> bytes);

struct RawPacket {
  PacketHeader header;
  std::string body;  // the XML property list

  // Serialises the dictionary once; the header's size follows from it.
  static Result<RawPacket> make(const plist::Dictionary& dictionary, std::uint32_t version, std::uint32_t message,
                                std::uint32_t tag);
  // Header and body as one buffer, so that one write sends the whole packet.
  std::vector<std::uint8_t> encode() const;
};

// The body length that a reply header announces. Only the size field is looked at: the daemon's
// version, message and tag in replies carry nothing we act on.
Result<std::uint32_t> reply_body_length(std::span<const std::uint8_t, header_size> header);

// A reply body: an XML or binary property list whose top level is a dictionary.
Result<plist::Dictionary> parse_reply_body(std::span<const std::uint8_t> body);

struct Incomplete {
  std::size_t needed = 0;  // total bytes the reply needs at least, as far as is known yet
};
struct ReplyFrame {
  std::span<const std::uint8_t> body;  // borrowed from the bytes given, not yet parsed
  std::size_t consumed = 0;
};
using FrameStep = std::variant<Incomplete, ReplyFrame>;

// One reply's header and body from the front of the bytes, or how many bytes it needs at least.
// The connection reads through this, asking for exactly the bytes it needs.
Result<FrameStep> frame_reply(std::span<const std::uint8_t> bytes);

struct DecodedReply {
  plist::Dictionary dictionary;
  std::size_t consumed = 0;
};
using ReplyStep = std::variant<Incomplete, DecodedReply>;

// One reply from the front of the bytes, parsed, or how many bytes it needs at least.
Result<ReplyStep> decode_reply(std::span<const std::uint8_t> bytes);

}  // namespace tethra::usbmuxd
