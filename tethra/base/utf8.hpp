#pragma once
// UTF-8 decoding, validation and encoding, for every reader, writer and display of text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tethra::bytes {

// Decodes one UTF-8 sequence at `pos` and moves past it. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are refused; `pos` then moves past one byte only, so
// that a caller that keeps stray bytes can go on from the next one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// `code_point` must be a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as text, each ill-formed part replaced by one U+FFFD per maximal invalid subpart,
// as the common lossy decoders do.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tethra::bytes
