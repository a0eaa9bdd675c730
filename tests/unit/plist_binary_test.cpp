#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "plist_test_support.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {
namespace {

using testing::equivalent;
using testing::read_file;
using Bytes = std::vector<std::uint8_t>;

void append_be(Bytes& out, std::uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes be(std::uint64_t v, int size) {
  Bytes out;
  append_be(out, v, size);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lays raw objects out as a bplist00 file: header, objects, offset table, trailer. Tests then
// break one field at a time.
struct Bplist {
  std::vector<Bytes> objects;
  std::uint64_t top = 0;
  int offset_size = 1;
  int ref_size = 1;

  Bytes build() const {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t off : offsets) append_be(out, off, offset_size);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offset_size));
    out.push_back(static_cast<std::uint8_t>(ref_size));
    append_be(out, objects.size(), 8);
    append_be(out, top, 8);
    append_be(out, table, 8);
    return out;
  }
};

// Trailer fields, counted from the end of the file.
enum class Field { OffsetSize, RefSize, NumObjects, TopObject, TableOffset };

Bytes patched(Bytes bytes, Field field, std::uint64_t value) {
  const std::size_t t = bytes.size() - 32;
  switch (field) {
    case Field::OffsetSize: bytes[t + 6] = static_cast<std::uint8_t>(value); break;
    case Field::RefSize: bytes[t + 7] = static_cast<std::uint8_t>(value); break;
    case Field::NumObjects: std::ranges::copy(be(value, 8), bytes.begin() + static_cast<long>(t) + 8); break;
    case Field::TopObject: std::ranges::copy(be(value, 8), bytes.begin() + static_cast<long>(t) + 16); break;
    case Field::TableOffset: std::ranges::copy(be(value, 8), bytes.begin() + static_cast<long>(t) + 24); break;
  }
  return bytes;
}

Bytes single(Bytes object) { return Bplist{{std::move(object)}}.build(); }

const Bytes ascii_a{0x51, 'a'};
const Bytes ascii_b{0x51, 'b'};

TEST(PlistBinaryReader, Values) {
  struct Case {
    std::string name;
    Bytes file;
    Value expected;
  };
  const std::uint64_t all_ones = ~std::uint64_t{0};
  const Case cases[] = {
      {"one-byte integer", single({0x10, 0xFF}), 255},
      {"two-byte integer", single({0x11, 0x01, 0x00}), 256},
      {"four-byte integers are unsigned", single({0x12, 0xFF, 0xFF, 0xFF, 0xFF}), std::int64_t{4294967295}},
      {"eight-byte integers are signed", single(cat({{0x13}, be(all_ones, 8)})), -1},
      {"sixteen bytes above INT64_MAX", single(cat({{0x14}, be(0, 8), be(all_ones, 8)})), all_ones},
      {"sixteen bytes sign-extended", single(cat({{0x14}, be(all_ones, 8), be(std::uint64_t{1} << 63, 8)})),
       std::numeric_limits<std::int64_t>::min()},
      {"four-byte real", single({0x22, 0x3F, 0xC0, 0x00, 0x00}), 1.5},
      {"eight-byte real", single(cat({{0x23}, be(0x3FF8000000000000, 8)})), 1.5},
      {"date", single(cat({{0x33}, be(0x41C8694804800000, 8)})), Date{819105801}},
      {"true", single({0x09}), true},
      {"false", single({0x08}), false},
      {"data with a long count", single(cat({{0x4F, 0x10, 0x10}, Bytes(16, 7)})), Data(16, 7)},
      {"ASCII string", single({0x53, 'a', 'b', 'c'}), "abc"},
      {"UTF-16 string with a surrogate pair", single({0x63, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}),
       "\xC3\xA9\xF0\x9F\x98\x80"},
      {"one-byte UID", single({0x80, 0x05}), Uid{5}},
      {"eight-byte UID", single(cat({{0x87}, be(std::uint64_t{1} << 40, 8)})), Uid{std::uint64_t{1} << 40}},
      {"empty array", single({0xA0}), Array{}},
      {"empty dict", single({0xD0}), Dictionary{}},
      {"one object shared by two references", Bplist{{{0xA2, 1, 1}, ascii_a}}.build(), Array{"a", "a"}},
      {"shared container that is not a cycle", Bplist{{{0xA2, 1, 1}, {0xA1, 2}, ascii_a}}.build(),
       Array{Array{"a"}, Array{"a"}}},
      {"duplicate key: last value, first place",
       Bplist{{{0xD3, 1, 2, 1, 3, 4, 5}, ascii_a, ascii_b, {0x10, 1}, {0x10, 2}, {0x10, 3}}}.build(),
       Dictionary{{"a", 3}, {"b", 2}}},
      {"top object not first", Bplist{{ascii_a, {0xA1, 0}}, 1}.build(), Array{"a"}},
      {"eight-byte offsets and references",
       Bplist{{cat({{0xA1}, be(1, 8)}), ascii_a}, 0, 8, 8}.build(), Array{"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(c.file);
    ASSERT_TRUE(value.has_value()) << value.error().reason;
    EXPECT_TRUE(equivalent(*value, c.expected)) << to_debug_string(*value);
  }
}

// A chain of arrays, each holding the next: `depth` containers around a string.
Bytes nested_arrays(int depth) {
  Bplist p;
  p.ref_size = 2;
  p.offset_size = 2;
  for (int i = 0; i < depth; ++i) p.objects.push_back(cat({{0xA1}, be(static_cast<std::uint64_t>(i + 1), 2)}));
  p.objects.push_back(ascii_a);
  return p.build();
}

// Each array refers twice to the next: a small file describing 2^levels strings.
Bytes doubling_arrays(int levels) {
  Bplist p;
  for (int i = 0; i < levels; ++i)
    p.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  p.objects.push_back(ascii_a);
  return p.build();
}

TEST(PlistBinaryReader, RejectsMalformedFiles) {
  struct Case {
    std::string name;
    Bytes file;
    std::string reason;  // a part of the expected reason
  };
  const Bytes valid = Bplist{{{0xA1, 1}, ascii_a}}.build();
  const std::uint64_t table = valid.size() - 32 - 2;
  const Case cases[] = {
      {"shorter than header and trailer", Bytes(valid.begin(), valid.begin() + 39), "shorter"},
      {"truncated trailer", Bytes(valid.begin(), valid.end() - 1), "trailer"},
      {"offset size 0", patched(valid, Field::OffsetSize, 0), "offset size"},
      {"offset size 9", patched(valid, Field::OffsetSize, 9), "offset size"},
      {"reference size 0", patched(valid, Field::RefSize, 0), "reference size"},
      {"reference size 9", patched(valid, Field::RefSize, 9), "reference size"},
      {"no objects", patched(valid, Field::NumObjects, 0), "no objects"},
      {"top object beyond the count", patched(valid, Field::TopObject, 2), "top object"},
      {"huge object count", patched(valid, Field::NumObjects, ~std::uint64_t{0}), "offset table"},
      {"object count one too many", patched(valid, Field::NumObjects, 3), "offset table"},
      {"offset table inside the trailer", patched(valid, Field::TableOffset, valid.size() - 31), "offset table"},
      {"offset table past the end", patched(valid, Field::TableOffset, ~std::uint64_t{0}), "offset table"},
      {"offset table in the header", patched(valid, Field::TableOffset, 4), "offset table"},
      {"object offset past the end", [&] {
         Bytes b = valid;
         b[table] = 0xFF;
         return b;
       }(), "object offset"},
      {"object offset inside the offset table", [&] {
         Bytes b = valid;
         b[table] = static_cast<std::uint8_t>(table);
         return b;
       }(), "object offset"},
      {"object offset inside the header", [&] {
         Bytes b = valid;
         b[table] = 3;
         return b;
       }(), "object offset"},
      {"reference beyond the count", Bplist{{{0xA1, 2}, ascii_a}}.build(), "reference"},
      {"array that contains itself", single({0xA1, 0}), "contains itself"},
      {"dictionary that contains itself", Bplist{{{0xD1, 1, 0}, ascii_a}}.build(), "contains itself"},
      {"two arrays containing each other", Bplist{{{0xA1, 1}, {0xA1, 0}}}.build(), "contains itself"},
      {"huge array count", single(cat({{0xAF, 0x13}, be(std::uint64_t{1} << 62, 8)})), "array runs past"},
      {"array count one past the end", Bplist{{ascii_a, {0xA3, 0, 0}}, 1}.build(), "array runs past"},
      {"huge dictionary count", single(cat({{0xDF, 0x13}, be(std::uint64_t{1} << 62, 8)})), "dictionary runs past"},
      {"negative count", single(cat({{0x4F, 0x13}, be(~std::uint64_t{0}, 8)})), "negative count"},
      {"count that is not an integer", single({0x4F, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}), "count is not"},
      {"count past the end", single({0x4F}), "count runs past"},
      {"data past the end", single({0x44, 1, 2}), "data runs past"},
      {"huge UTF-16 count", single(cat({{0x6F, 0x13}, be(std::uint64_t{1} << 62, 8)})), "UTF-16 string runs past"},
      {"dictionary key that is an integer", Bplist{{{0xD1, 1, 1}, {0x10, 1}}}.build(), "key is not a string"},
      {"dictionary key that is an array", Bplist{{{0xD1, 1, 1}, {0xA0}}}.build(), "key is not a string"},
      {"null", single({0x00}), "null"},
      {"fill", single({0x0F}), "fill"},
      {"set", single({0xC0}), "unknown object marker"},
      {"UTF-8 string of later formats", single({0x71, 'a'}), "unknown object marker"},
      {"integer of 32 bytes", single(cat({{0x15}, Bytes(32, 0)})), "integer wider"},
      {"integer past the end", single({0x12, 0, 0}), "integer runs past"},
      {"sixteen-byte integer above 64 bits", single(cat({{0x14}, be(1, 8), be(0, 8)})), "64-bit range"},
      {"sixteen-byte negative without its sign bit", single(cat({{0x14}, be(~std::uint64_t{0}, 8), be(1, 8)})),
       "64-bit range"},
      {"two-byte real", single({0x21, 0, 0}), "real"},
      {"date of four bytes", single({0x32, 0, 0, 0, 0}), "date marker"},
      {"date past the end", single({0x33, 0, 0}), "date runs past"},
      {"non-ASCII byte in an ASCII string", single({0x52, 'a', 0x80}), "ASCII"},
      {"lone high surrogate", single({0x62, 0xD8, 0x3D, 0x00, 0x41}), "surrogate"},
      {"high surrogate at the end", single({0x61, 0xD8, 0x3D}), "surrogate"},
      {"lone low surrogate", single({0x61, 0xDE, 0x00}), "surrogate"},
      {"UID of nine bytes", single(cat({{0x88}, Bytes(9, 1)})), "UID"},
      {"nesting deeper than the limit", nested_arrays(max_depth + 1), "nesting"},
      {"shared containers that multiply", doubling_arrays(60), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(c.file);
    ASSERT_FALSE(value.has_value()) << to_debug_string(*value);
    EXPECT_NE(value.error().reason.find(c.reason), std::string::npos) << value.error().reason;
  }
}

TEST(PlistBinaryReader, NestingUpToTheLimitIsRead) {
  const auto value = parse(nested_arrays(max_depth));
  ASSERT_TRUE(value.has_value()) << value.error().reason;
}

// Bytes without the magic are read as XML; with it, as binary, whatever follows.
TEST(PlistBinaryReader, MagicChoosesTheReader) {
  EXPECT_FALSE(parse_binary(testing::bytes_of("<plist><true/></plist>")).has_value());
  EXPECT_TRUE(parse(testing::bytes_of("<plist><true/></plist>")).has_value());
  const auto short_binary = parse(testing::bytes_of("bplist00"));
  ASSERT_FALSE(short_binary.has_value());
  EXPECT_NE(short_binary.error().reason.find("shorter"), std::string::npos);
}

std::vector<std::filesystem::path> fixtures(const std::string& extension) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TROVIA_TEST_DATA_DIR) + "/plist"))
    if (entry.path().extension() == extension) out.push_back(entry.path());
  std::ranges::sort(out);
  return out;
}

// A frame cut short anywhere must fail cleanly: a binary file is located by its trailer, so
// no prefix of one is a valid file.
TEST(PlistBinaryReader, EveryTruncationFails) {
  const auto files = fixtures(".bplist");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes full = read_file(path.string());
    ASSERT_TRUE(parse(full).has_value());
    for (std::size_t n = 0; n < full.size(); ++n) {
      const auto value = parse(std::span(full).first(n));
      EXPECT_FALSE(value.has_value()) << "prefix of " << n << " bytes";
    }
  }
}

// XML prefixes either fail or, once only white space is missing, still read as the value.
TEST(PlistXmlReader, EveryTruncationFailsOrReadsTheSameValue) {
  const auto files = fixtures(".xml");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes full = read_file(path.string());
    const auto expected = parse(full);
    ASSERT_TRUE(expected.has_value());
    for (std::size_t n = 0; n < full.size(); ++n) {
      const auto value = parse(std::span(full).first(n));
      if (value) {
        EXPECT_TRUE(equivalent(*value, *expected)) << "prefix of " << n << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace tethra::plist
