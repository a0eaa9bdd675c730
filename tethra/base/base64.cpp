#include "tethra/base/base64.hpp"

#include <array>
#include <limits>

#include <openssl/evp.h>

namespace tethra::bytes {
namespace {

// OpenSSL's encoder takes an int length; larger inputs go in pieces of whole groups.
constexpr std::size_t max_encode_piece = std::size_t{std::numeric_limits<int>::max()} / 4 * 3;

// One lookup a character: a pairing record carries its certificates and keys as base64 inside
// base64, which a chain of comparisons per character made the slowest part of reading it.
// OpenSSL's block decoder is not used: it neither skips line breaks inside the text nor tells
// padding from data.
enum : std::uint8_t { b64_space = 64, b64_pad = 65, b64_bad = 66 };

constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(b64_bad);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  for (char c : {' ', '\t', '\n', '\r'}) table[static_cast<unsigned char>(c)] = b64_space;
  table['='] = b64_pad;
  return table;
}();

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), max_encode_piece));
    const std::size_t at = out.size();
    out.resize(at + (piece.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), piece.data(),
                                        static_cast<int>(piece.size()));
    out.resize(at + static_cast<std::size_t>(written));
    bytes = bytes.subspan(piece.size());
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64(out, bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string_view> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::uint8_t* next = out.data();
  std::uint32_t group = 0;
  int in_group = 0;
  int padding = 0;
  for (char c : text) {
    const std::uint8_t v = decode_table[static_cast<unsigned char>(c)];
    if (v < 64) {
      if (padding > 0) return std::unexpected("continues after base64 padding");
      group = (group << 6) | v;
      if (++in_group == 4) {
        next[0] = static_cast<std::uint8_t>(group >> 16);
        next[1] = static_cast<std::uint8_t>(group >> 8);
        next[2] = static_cast<std::uint8_t>(group);
        next += 3;
        group = 0;
        in_group = 0;
      }
    } else if (v == b64_pad) {
      ++padding;
    } else if (v == b64_bad) {
      return std::unexpected("holds a character outside base64");
    }
  }
  if (in_group + padding != 0 && (in_group + padding != 4 || in_group < 2))
    return std::unexpected("base64 length is not a multiple of four");
  if (in_group == 2) {
    *next++ = static_cast<std::uint8_t>(group >> 4);
  } else if (in_group == 3) {
    next[0] = static_cast<std::uint8_t>(group >> 10);
    next[1] = static_cast<std::uint8_t>(group >> 2);
    next += 2;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

}  // namespace tethra::bytes
