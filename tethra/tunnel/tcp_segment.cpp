/*
 * Translates between a TCP header's wire bytes and a TcpHeader. On the way in, decode_tcp_header
 * checks the fixed 20 bytes and the data offset first, then hands just the option area to
 * decode_options, which fills the same header. On the way out, tcp_header_size fixes the length
 * and encode_tcp_header lays down exactly that many bytes, so the two must agree on the padding of
 * each option. The checksum is merely carried across in both directions; computing and verifying
 * it is the caller's job.
 */
#include "tethra/tunnel/tcp_segment.hpp"

#include "tethra/base/endian.hpp"

namespace tethra::tunnel {

namespace {

constexpr std::uint8_t option_end = 0;
constexpr std::uint8_t option_nop = 1;
constexpr std::uint8_t option_mss = 2;
constexpr std::uint8_t option_window_scale = 3;
constexpr std::uint8_t option_sack_permitted = 4;
constexpr std::uint8_t option_sack = 5;

using bytes::load_be16;
using bytes::load_be32;
using bytes::store_be16;
using bytes::store_be32;

// Walks the list one option at a time; i sits on a kind byte at the top of each turn. A repeated
// option overwrites what the earlier one stored, and an error can leave h partly filled, which is
// harmless because decode_tcp_header then discards it.
std::expected<void, std::string_view> decode_options(std::span<const std::uint8_t> options, TcpHeader& h) {
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = options[i];
    if (kind == option_end) break;
    if (kind == option_nop) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return std::unexpected("TCP option without length");
    const std::size_t length = options[i + 1];
    // The length counts the kind and length bytes themselves, so 2 is the smallest legal value. A
    // 0 would leave i standing still and loop forever.
    if (length < 2 || i + length > options.size()) return std::unexpected("TCP option length out of bounds");
    if (kind == option_mss) {
      if (length != 4) return std::unexpected("TCP MSS option length != 4");
      h.mss = load_be16(&options[i + 2]);
    } else if (kind == option_window_scale) {
      if (length != 3) return std::unexpected("TCP window scale option length != 3");
      h.window_scale = options[i + 2];
    } else if (kind == option_sack_permitted || kind == option_sack) {
      // Selective acknowledgements are advice: a malformed one is ignored, as Linux does, and the
      // segment still counts.
      const std::size_t blocks = (length - 2) / 8;
      if (kind == option_sack_permitted && length == 2) h.sack_permitted = true;
      // A length of 18 gives (18 - 2) / 8 = 2 blocks; a length of 20 leaves a remainder of 2 and
      // is ignored. The upper bound keeps the writes inside h.sack.
      if (kind == option_sack && (length - 2) % 8 == 0 && blocks > 0 && blocks <= tcp_max_sack_blocks) {
        h.sack_count = static_cast<std::uint8_t>(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
          h.sack[b] = {load_be32(&options[i + 2 + 8 * b]), load_be32(&options[i + 6 + 8 * b])};
        }
      }
    }
    i += length;
  }
  return {};
}

}  // namespace

std::expected<DecodedTcpHeader, std::string_view> decode_tcp_header(std::span<const std::uint8_t> segment) {
  if (segment.size() < tcp_min_header_size) return std::unexpected("TCP header shorter than 20 bytes");
  // The high four bits count 32-bit words: 0x80 gives 8 words, or 32 bytes, 12 of them options.
  // Both range checks below must precede the subspan call that cuts out the options.
  const std::size_t header_length = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (header_length < tcp_min_header_size) return std::unexpected("TCP data offset below 5");
  if (header_length > segment.size()) return std::unexpected("TCP data offset beyond the segment");
  DecodedTcpHeader d;
  TcpHeader& h = d.header;
  h.source_port = load_be16(&segment[0]);
  h.destination_port = load_be16(&segment[2]);
  h.seq = load_be32(&segment[4]);
  h.ack = load_be32(&segment[8]);
  h.flags = segment[13];
  h.window = load_be16(&segment[14]);
  h.checksum = load_be16(&segment[16]);
  h.urgent = load_be16(&segment[18]);
  if (auto ok = decode_options(segment.subspan(tcp_min_header_size, header_length - tcp_min_header_size), h); !ok) {
    return std::unexpected(ok.error());
  }
  d.header_length = header_length;
  return d;
}

std::size_t tcp_header_size(const TcpHeader& h) {
  // MSS takes 4 bytes; the window scale option is padded with one NOP to 4, SACK-permitted and
  // the SACK blocks with two.
  return tcp_min_header_size + (h.mss ? 4 : 0) + (h.window_scale ? 4 : 0) + (h.sack_permitted ? 4 : 0) +
         (h.sack_count > 0 ? 4 + 8 * std::size_t{h.sack_count} : 0);
}

void encode_tcp_header(const TcpHeader& h, std::span<std::uint8_t> out) {
  const std::size_t size = tcp_header_size(h);
  std::uint8_t* p = out.data();
  store_be16(p, h.source_port);
  store_be16(p + 2, h.destination_port);
  store_be32(p + 4, h.seq);
  store_be32(p + 8, h.ack);
  // Padding keeps size a multiple of 4, so the division loses nothing: 32 bytes become 8 words,
  // stored as 0x80.
  p[12] = static_cast<std::uint8_t>((size / 4) << 4);
  p[13] = h.flags;
  store_be16(p + 14, h.window);
  store_be16(p + 16, h.checksum);
  store_be16(p + 18, h.urgent);
  std::size_t i = tcp_min_header_size;
  if (h.mss) {
    p[i] = option_mss;
    p[i + 1] = 4;
    store_be16(p + i + 2, *h.mss);
    i += 4;
  }
  if (h.window_scale) {
    p[i] = option_nop;
    p[i + 1] = option_window_scale;
    p[i + 2] = 3;
    p[i + 3] = *h.window_scale;
    i += 4;
  }
  if (h.sack_permitted) {
    p[i] = option_nop;
    p[i + 1] = option_nop;
    p[i + 2] = option_sack_permitted;
    p[i + 3] = 2;
    i += 4;
  }
  if (h.sack_count > 0) {
    p[i] = option_nop;
    p[i + 1] = option_nop;
    p[i + 2] = option_sack;
    // The length leaves out the two NOPs before it: two blocks give 18 here but take 20 bytes of
    // header.
    p[i + 3] = static_cast<std::uint8_t>(2 + 8 * h.sack_count);
    i += 4;
    for (const SackBlock& b : h.sack_blocks()) {
      store_be32(p + i, b.left);
      store_be32(p + i + 4, b.right);
      i += 8;
    }
  }
}

}  // namespace tethra::tunnel
