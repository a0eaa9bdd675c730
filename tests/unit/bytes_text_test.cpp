/*
 * Checks the UTF-8 and base64 helpers against fixed tables and by reading back what they encode.
 * The UTF-8 reader takes one code point at a position it advances, and the validity check must
 * agree with it. The base64 decoder returns either the bytes or a reason, and the refusals are
 * compared by their exact wording.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tethra/base/base64.hpp"
#include "tethra/base/utf8.hpp"

namespace tethra::bytes {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Malformed input moves the position by exactly one byte, however long the bad sequence is, so a
// caller can go on from the next byte. The truncated "\xe2\x80" stops at 1, not 2.
TEST(BytesUtf8, OneCodePointAtATime) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> expected;
    std::size_t next;  // where the position is afterwards
  };
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe2\x80\xa8", U'\u2028', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"largest scalar", "\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"overlong slash", "\xc0\xaf", std::nullopt, 1},
      {"overlong three bytes", "\xe0\x80\xaf", std::nullopt, 1},
      {"surrogate", "\xed\xa0\x80", std::nullopt, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 1},
      {"lone continuation", "\x80", std::nullopt, 1},
      {"truncated", "\xe2\x80", std::nullopt, 1},
      {"lead byte then ASCII", "\xc3" "a", std::nullopt, 1},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.text, pos), c.expected);
    EXPECT_EQ(pos, c.next);
    // Holds because each accepted text is a single code point with nothing after it.
    EXPECT_EQ(is_valid_utf8(c.text), c.expected.has_value());
  }
}

TEST(BytesUtf8, EncodingReadsBack) {
  // The smallest and largest code points of each encoded length, where a wrong bound shows: U+07FF
  // still takes two bytes and U+0800 takes three.
  for (char32_t c : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string text;
    append_utf8(text, c);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(text, pos), c);
    EXPECT_EQ(pos, text.size());
  }
}

TEST(BytesBase64, KnownAnswers) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain));
  }
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two alphabet entries that
  // the cases above never reach.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
}

// Spaces, tabs and line ends are skipped wherever they stand, even between two padding signs. Data
// after the padding is refused, so joined base64 texts do not decode as one.
TEST(BytesBase64, DecodingSkipsLineBreaksAndRefusesTheRest) {
  EXPECT_EQ(base64_decode("Zm9v\n\tYmFy\r\n"), bytes_of("foobar"));
  EXPECT_EQ(base64_decode("Zg= ="), bytes_of("f"));
  const std::pair<const char*, std::string_view> refused[] = {
      {"Zm9*", "holds a character outside base64"},
      {"Zm9", "base64 length is not a multiple of four"},
      {"Z===", "base64 length is not a multiple of four"},
      {"Zg==Zg==", "continues after base64 padding"},
  };
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), reason);
  }
}

}  // namespace
}  // namespace tethra::bytes
