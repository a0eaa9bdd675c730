#include "tethra/xpc/format.hpp"

#include <bit>
#include <limits>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

namespace tethra::xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = TethraError::Kind;
using Decoded = Result<std::variant<Incomplete, XPCMessage>>;

// The message of a decode that found a whole frame, or null.
const XPCMessage* whole(const Decoded& decoded) { return decoded ? std::get_if<XPCMessage>(&*decoded) : nullptr; }
// How many bytes a decode that found no whole frame asks for, or nothing.
std::optional<std::size_t> needed(const Decoded& decoded) {
  const auto* incomplete = decoded ? std::get_if<Incomplete>(&*decoded) : nullptr;
  if (!incomplete) return std::nullopt;
  return incomplete->needed;
}

// Least significant byte first, whatever the host's byte order: 0x42133742 becomes 42 37 13 42.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
// The low word goes first, so the eight bytes together are little-endian as well.
Bytes le64(std::uint64_t v) {
  Bytes out = le32(static_cast<std::uint32_t>(v));
  const Bytes high = le32(static_cast<std::uint32_t>(v >> 32));
  out.insert(out.end(), high.begin(), high.end());
  return out;
}
// A braced list of numbers among the parts becomes raw bytes, which lets a case write odd bytes
// between the words.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Adds no terminator; a case that needs one supplies it through zeros, together with the padding.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// The object payload around a root object: magic and version.
Bytes payload(const Bytes& root) { return cat({le32(0x42133742), le32(5), root}); }

// The header takes 4 + 4 + 8 + 8 = 24 bytes, and its length field counts the body alone.
Bytes frame(std::uint32_t flags, const Bytes& body, std::uint64_t id) {
  return cat({le32(0x29B00B92), le32(flags), le64(body.size()), le64(id), body});
}

// All sixteen bytes differ, from 0x00 to 0xFF, so a swapped or reordered byte shows up. The
// largest, 15 * 0x11, is 255 and still fits.
XPCUuid counting_uuid() {
  XPCUuid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i * 0x11);
  return u;
}

// Nests `levels` arrays, each holding the next, around a Null.
Bytes nested_arrays(int levels) {
  // Built from the inside out, because each array's length must count the bytes it encloses plus 4
  // for its own count word. One level around the 4-byte Null therefore has length 8 and takes 16
  // bytes in all.
  Bytes inner = le32(0x1000);
  for (int i = 0; i < levels; ++i) inner = cat({le32(0xE000), le32(static_cast<std::uint32_t>(inner.size() + 4)), le32(1), inner});
  return inner;
}

TEST(XpcFormat, EncodesEachVariantAsTheWireHasItAndReadsItBack) {
  struct Case {
    std::string name;
    XPCObject object;
    Bytes root;
  };
  // Container lengths cover the count word and the entries, but not the type or the length itself:
  // a key of 3 with a Null gives 4 + 4 + 4 = 12. A string's length includes its terminator but not
  // the padding, so "abcd" says 5 and takes 8 bytes; data has no terminator. In the nested case
  // the inner dictionary is 4 + 4 + 12 = 20, the array 4 + 8 + 20 = 32 and the outer dictionary 4
  // + 8 + 8 + 32 = 52.
  const Case cases[] = {
      {"empty dictionary", XPCDictionary{}, cat({le32(0xF000), le32(4), le32(0)})},
      {"null", XPCObject::null(), le32(0x1000)},
      {"bool true", XPCObject::boolean(true), cat({le32(0x2000), {1, 0, 0, 0}})},
      {"bool false", XPCObject::boolean(false), cat({le32(0x2000), {0, 0, 0, 0}})},
      {"int64", XPCObject::int64(-2), cat({le32(0x3000), le64(0xFFFFFFFFFFFFFFFE)})},
      {"uint64", XPCObject::uint64(0x0102030405060708), cat({le32(0x4000), le64(0x0102030405060708)})},
      {"double", XPCObject::real(1.5), cat({le32(0x5000), le64(0x3FF8000000000000)})},
      {"date", XPCObject(XPCDate{1'700'000'000'123'456'789}), cat({le32(0x7000), le64(1'700'000'000'123'456'789)})},
      {"string of 3 fills its word", XPCObject("abc"), cat({le32(0x9000), le32(4), text("abc"), zeros(1)})},
      {"string of 4 is padded", XPCObject("abcd"), cat({le32(0x9000), le32(5), text("abcd"), zeros(4)})},
      {"empty string", XPCObject(""), cat({le32(0x9000), le32(1), zeros(4)})},
      {"data of 5 is padded", XPCObject(XPCData{1, 2, 3, 4, 5}), cat({le32(0x8000), le32(5), {1, 2, 3, 4, 5}, zeros(3)})},
      {"data of 0 is its count", XPCObject(XPCData{}), cat({le32(0x8000), le32(0)})},
      {"uuid", XPCObject(counting_uuid()),
       cat({le32(0xA000), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}})},
      {"key of 3 takes 4 bytes", XPCDictionary{{"abc", XPCObject::null()}},
       cat({le32(0xF000), le32(12), le32(1), text("abc"), zeros(1), le32(0x1000)})},
      {"key of 4 takes 8 bytes", XPCDictionary{{"abcd", XPCObject::null()}},
       cat({le32(0xF000), le32(16), le32(1), text("abcd"), zeros(4), le32(0x1000)})},
      {"dictionary keeps insertion order", XPCDictionary{{"z", XPCObject::boolean(true)}, {"a", XPCObject::null()}},
       cat({le32(0xF000), le32(24), le32(2), text("z"), zeros(3), le32(0x2000), {1, 0, 0, 0}, text("a"), zeros(3),
            le32(0x1000)})},
      {"array", XPCObject(XPCArray{XPCObject::null(), XPCObject::uint64(7)}),
       cat({le32(0xE000), le32(20), le32(2), le32(0x1000), le32(0x4000), le64(7)})},
      {"file transfer", XPCObject::file_transfer(9, XPCDictionary{}),
       cat({le32(0x1A000), le64(9), le32(0xF000), le32(4), le32(0)})},
      {"nested containers",
       XPCDictionary{{"list", XPCArray{XPCDictionary{{"k", "v"}}}}},
       cat({le32(0xF000), le32(52), le32(1), text("list"), zeros(4), le32(0xE000), le32(32), le32(1), le32(0xF000),
            le32(20), le32(1), text("k"), zeros(3), le32(0x9000), le32(2), text("v"), zeros(3)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = c.object.encode();
    // The bytes are compared before decoding, so an encoder and decoder that share the same
    // mistake cannot pass by agreeing with each other.
    EXPECT_EQ(encoded, payload(c.root));
    const auto decoded = XPCObject::decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, c.object);
  }
  // 8 bytes of magic and version, then type, length and count of 4 bytes each.
  EXPECT_EQ(XPCObject(XPCDictionary{}).encode().size(), 20u);
  // A bool is padded to a whole word, so it takes 4 bytes after its type.
  EXPECT_EQ(XPCObject::boolean(true).encode().size(), 8u + 8u);
}

TEST(XpcFormat, DecodeKeepsWhatEncodingCannotShow) {
  // NaN is not equal to itself, so its round trip is checked on the bits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto decoded = XPCObject::decode(XPCObject::real(nan).encode());
  ASSERT_TRUE(decoded);
  // Compares bit patterns, since comparing the doubles would fail even after a perfect round trip.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*decoded->as<double>()), std::bit_cast<std::uint64_t>(nan));

  // Bytes after the root object belong to nobody and are ignored.
  const auto trailing = XPCObject::decode(payload(cat({le32(0x1000), {1, 2, 3}})));
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(trailing->is<XPCNull>());

  // Any non-zero byte is true.
  const auto truthy = XPCObject::decode(payload(cat({le32(0x2000), {7, 0, 0, 0}})));
  ASSERT_TRUE(truthy);
  EXPECT_EQ(*truthy, XPCObject::boolean(true));

  // Padding that the payload ends before is not waited for: nothing follows the root.
  const auto unpadded = XPCObject::decode(payload(cat({le32(0x9000), le32(5), text("abcd"), zeros(1)})));
  // The declared 5 bytes, "abcd" and its terminator, are all there; only the 3 bytes that would
  // pad them to 8 are absent.
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(*unpadded, XPCObject("abcd"));
}

TEST(XpcFormat, RepeatedKeyReplacesTheValueInItsFirstPlace) {
  // The length word is 0 although three entries follow, and decoding still succeeds: the count
  // decides how much is read, not the length.
  const Bytes root = cat({le32(0xF000), le32(0), le32(3),                      //
                          text("a"), zeros(3), le32(0x3000), le64(1),         //
                          text("b"), zeros(3), le32(0x3000), le64(2),         //
                          text("a"), zeros(3), le32(0x3000), le64(3)});
  const auto decoded = XPCObject::decode(payload(root));
  ASSERT_TRUE(decoded) << decoded.error().debug();
  // Three entries are read but two remain: "a" takes the later value 3 and keeps its place before
  // "b".
  EXPECT_EQ(*decoded, XPCObject(XPCDictionary{{"a", XPCObject::int64(3)}, {"b", XPCObject::int64(2)}}));
}

TEST(XpcFormat, MalformedObjectsFailWithTheirReason) {
  struct Case {
    std::string name;
    // The whole input, including magic and version, so that a case can damage those as well.
    Bytes bytes;
    K kind;
    std::string message;
  };
  // The text of the Socket errors that decoding gives when a field runs past the end of the input.
  const std::string end_of_data = "failed to fill whole buffer";
  // A type word is the type number shifted left by 12, so number 6 is 0x6000 and is reported in
  // decimal as 24576; the low 12 bits must be zero, which is why 0x1001 fails. A string must end
  // in its only zero byte, so a length of 0 has no room for one. In the UTF-8 case 0xC3 opens a
  // two-byte character that 0x28 cannot continue. Several container cases leave the length at 0
  // and still fail for the reason they name.
  const Case cases[] = {
      {"shorter than magic and version", {0x42, 0x37, 0x13}, K::NotEnoughBytes, "not enough bytes, expected 8, got 3"},
      {"wrong magic", cat({le32(0x42133743), le32(5), le32(0x1000)}), K::Xpc, "invalid XPC magic"},
      {"wrong version", cat({le32(0x42133742), le32(4), le32(0x1000)}), K::Xpc, "unexpected XPC version"},
      {"no root object", payload({}), K::Socket, end_of_data},
      {"type number 6", payload(le32(0x6000)), K::Xpc, "unknown XPC type: 24576"},
      {"low bits set", payload(le32(0x1001)), K::Xpc, "unknown XPC type: 4097"},
      {"type number 0", payload(le32(0)), K::Xpc, "unknown XPC type: 0"},
      {"unknown type nested", payload(cat({le32(0xE000), le32(8), le32(1), le32(0xB000)})), K::Xpc,
       "unknown XPC type: 45056"},
      {"string with inner zero", payload(cat({le32(0x9000), le32(4), {'a', 0, 'c', 0}})), K::Xpc, "invalid C string"},
      {"string without terminator", payload(cat({le32(0x9000), le32(4), text("abcd")})), K::Xpc, "invalid C string"},
      {"string of length 0", payload(cat({le32(0x9000), le32(0)})), K::Xpc, "invalid C string"},
      {"string not UTF-8", payload(cat({le32(0x9000), le32(4), {'a', 0xC3, 0x28, 0}})), K::Xpc, "invalid C string"},
      {"key not UTF-8", payload(cat({le32(0xF000), le32(0), le32(1), {0xFF, 0, 0, 0}, le32(0x1000)})), K::Xpc,
       "invalid C string"},
      {"key without terminator", payload(cat({le32(0xF000), le32(0), le32(1), text("abcdefgh")})), K::Xpc,
       "invalid C string"},
      {"bool cut short", payload(cat({le32(0x2000), {1}})), K::Socket, end_of_data},
      {"int64 cut short", payload(cat({le32(0x3000), zeros(7)})), K::Socket, end_of_data},
      {"uuid cut short", payload(cat({le32(0xA000), zeros(15)})), K::Socket, end_of_data},
      {"data longer than the bytes", payload(cat({le32(0x8000), le32(6), zeros(5)})), K::Socket, end_of_data},
      {"string longer than the bytes", payload(cat({le32(0x9000), le32(0xFFFFFFFF), text("ab")})), K::Socket,
       end_of_data},
      {"dictionary value missing", payload(cat({le32(0xF000), le32(0), le32(1), text("k"), zeros(3)})), K::Socket,
       end_of_data},
      {"file transfer without object", payload(cat({le32(0x1A000), le64(1)})), K::Socket, end_of_data},
      // Counts that the remaining bytes cannot hold are refused before anything is reserved.
      {"array count of 2^32-1", payload(cat({le32(0xE000), le32(0), le32(0xFFFFFFFF), le32(0x1000)})), K::Socket,
       end_of_data},
      {"dictionary count of 2^32-1", payload(cat({le32(0xF000), le32(0), le32(0xFFFFFFFF), text("k"), zeros(3)})),
       K::Socket, end_of_data},
      {"array count one above its elements", payload(cat({le32(0xE000), le32(0), le32(3), le32(0x1000), le32(0x1000)})),
       K::Socket, end_of_data},
      {"nested one level too deep", payload(nested_arrays(XPCObject::max_depth + 1)), K::Xpc, "malformed XPC message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = XPCObject::decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind) << decoded.error().debug();
    // Socket errors carry their reason in text(), the other kinds here in message().
    EXPECT_EQ(decoded.error().kind() == K::Socket ? decoded.error().text() : decoded.error().message(), c.message);
  }
}

// Together with the case one level deeper in the table above, this pins the bound from both sides.
// The Null in the middle does not count as a level.
TEST(XpcFormat, NestingUpToTheBoundDecodes) {
  const auto decoded = XPCObject::decode(payload(nested_arrays(XPCObject::max_depth)));
  ASSERT_TRUE(decoded) << decoded.error().debug();
  // Encoding again proves that the levels survived, without building the expected object by hand.
  EXPECT_EQ(decoded->encode(), payload(nested_arrays(XPCObject::max_depth)));

  // File transfers nest too and must count towards the same bound; otherwise a chain of them could
  // recurse without limit. The loop uses <= and so wraps max_depth + 1 times.
  Bytes transfers = le32(0x1000);
  for (int i = 0; i <= XPCObject::max_depth; ++i) transfers = cat({le32(0x1A000), le64(1), transfers});
  EXPECT_FALSE(XPCObject::decode(payload(transfers)));
}

TEST(XpcMessage, HeaderWithoutObjectIsTwentyFourBytes) {
  const Bytes expected = {0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(XPCMessage::encode(XPCFlag::AlwaysSet | XPCFlag::InitHandshake, nullptr, 0), expected);

  const auto result = XPCMessage::decode(expected);
  const auto* decoded = whole(result);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->flags, 0x00400001u);
  EXPECT_FALSE(decoded->message);
  EXPECT_EQ(decoded->message_id, 0u);
  EXPECT_EQ(decoded->wire_size(), 24u);
}

TEST(XpcMessage, EncodesHeaderAndObjectPayload) {
  const XPCObject object = XPCDictionary{{"Service", "com.apple.x"}, {"id", XPCObject::uint64(3)}};
  const Bytes encoded = XPCMessage::encode(XPCFlag::AlwaysSet | XPCFlag::WantingReply, &object, 0x1122334455667788);
  // The body length in the frame includes the 8 bytes of object magic and version, since encode()
  // returns them with the root.
  EXPECT_EQ(encoded, frame(0x00010001, object.encode(), 0x1122334455667788));

  // The stored identifier is empty, so the one passed to encode must be what reaches the header.
  const XPCMessage message{.flags = 0x00010001, .message = object, .message_id = std::nullopt};
  EXPECT_EQ(message.encode(0x1122334455667788), encoded);
}

TEST(XpcMessage, IsIncompleteUntilWholeAtEverySplit) {
  const XPCObject object = XPCDictionary{
      {"a", XPCArray{XPCObject::int64(-1), XPCObject("text"), XPCObject(XPCData{9, 8, 7})}},
      {"uuid", XPCObject(counting_uuid())},
      {"transfer", XPCObject::file_transfer(5, XPCObject(XPCDate{42}))},
  };
  const Bytes messages[] = {
      XPCMessage::encode(XPCFlag::AlwaysSet | XPCFlag::DataFlag | XPCFlag::WantingReply, &object, 7),
      XPCMessage::encode(XPCFlag::AlwaysSet | XPCFlag::InitHandshake, nullptr, 0),
  };
  for (const Bytes& frame_bytes : messages) {
    for (std::size_t split = 0; split < frame_bytes.size(); ++split) {
      SCOPED_TRACE(split);
      const auto partial = XPCMessage::decode(std::span(frame_bytes).first(split));
      ASSERT_TRUE(partial) << partial.error().debug();
      // Until the header is whole only the header is known to be needed; then the whole frame.
      EXPECT_EQ(needed(partial), split < 24 ? 24u : frame_bytes.size());
    }
    Bytes with_next = frame_bytes;
    with_next.insert(with_next.end(), {0x92, 0x0B});
    for (const Bytes& bytes : {frame_bytes, with_next}) {
      const auto result = XPCMessage::decode(bytes);
      const auto* decoded = whole(result);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->wire_size(), frame_bytes.size());
      EXPECT_EQ(decoded->encode(*decoded->message_id), frame_bytes);
    }
  }
}

TEST(XpcMessage, HundredByteBodyNeedsAllHundredTwentyFourBytes) {
  // Magic, version, type, count and 84 bytes of data: a body of exactly 100 bytes.
  const Bytes body = payload(cat({le32(0x8000), le32(84), Bytes(84, 0xAB)}));
  ASSERT_EQ(body.size(), 100u);
  Bytes bytes = frame(0x1, body, 1);
  bytes.insert(bytes.end(), {1, 2, 3});

  struct Case {
    std::size_t held;
    std::optional<std::size_t> needed;  // empty: the message is whole
  };
  const Case cases[] = {{0, 24}, {23, 24}, {24, 124}, {60, 124}, {123, 124}, {124, {}}, {127, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    const auto decoded = XPCMessage::decode(std::span(bytes).first(c.held));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(needed(decoded), c.needed);
    if (c.needed) continue;
    ASSERT_TRUE(whole(decoded));
    EXPECT_EQ(whole(decoded)->wire_size(), 124u);
    EXPECT_EQ(*whole(decoded)->message, XPCObject(XPCData(84, 0xAB)));
  }
}

TEST(XpcMessage, FaultsAreErrorsNotIncomplete) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  // Refused from the header alone: waiting would have us buffer whatever the peer announced.
  const auto announcing = [](std::uint64_t body_length) {
    return cat({le32(0x29B00B92), le32(1), le64(body_length), le64(0)});
  };
  const Case cases[] = {
      {"wrong magic", cat({le32(0x29B00B93), le32(1), le64(0), le64(0)}), "malformed XPC message"},
      {"body above the limit", announcing(XPCMessage::max_body_size + 1), "malformed XPC message"},
      {"body of 2^64-1", announcing(std::numeric_limits<std::uint64_t>::max()), "malformed XPC message"},
      // A whole body too short for magic and version would otherwise read as "not enough bytes".
      {"body of 7 bytes", frame(1, zeros(7), 0), "malformed XPC message"},
      {"object with wrong magic", frame(1, cat({le32(0), le32(5), le32(0x1000)}), 0), "invalid XPC magic"},
      {"object of unknown type", frame(1, payload(le32(0x6000)), 0), "unknown XPC type: 24576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = XPCMessage::decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), K::Xpc) << decoded.error().debug();
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(XpcFlag, DebugNamesTheSetBits) {
  struct Case {
    std::string name;
    std::uint32_t flags;
    std::string text;
  };
  // Named bits are listed from the lowest up, and whatever is left goes into a single Custom entry
  // in upper-case hex. 0xABC00000 contains InitHandshake, 0x00400000, so the remainder is
  // 0xAB800000. With no bit set the text is empty.
  const Case cases[] = {
      {"none", 0, ""},
      {"always set", XPCFlag::AlwaysSet, "AlwaysSet"},
      {"data", XPCFlag::DataFlag, "DataFlag"},
      {"wanting reply", XPCFlag::WantingReply, "WantingReply"},
      {"reply", XPCFlag::Reply, "Reply"},
      {"init handshake", XPCFlag::InitHandshake, "InitHandshake"},
      {"two named", XPCFlag::AlwaysSet | XPCFlag::WantingReply, "AlwaysSet | WantingReply"},
      {"all named", 0x00430101, "AlwaysSet | DataFlag | WantingReply | Reply | InitHandshake"},
      {"unnamed bits", 0x1000, "Custom(0x1000)"},
      {"named and unnamed", 0xF0400001, "AlwaysSet | InitHandshake | Custom(0xF0000000)"},
      {"upper-case hex", 0xABC00000, "InitHandshake | Custom(0xAB800000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XPCFlag(c.flags).debug(), c.text);
  }
}

TEST(XpcMessage, DebugFormShowsFlagsIdentifierAndObject) {
  const XPCMessage message{.flags = XPCFlag::AlwaysSet | XPCFlag::Reply,
                           .message = XPCObject(XPCDictionary{{"a", XPCObject::int64(1)}}),
                           .message_id = 7};
  // The flags stand in brackets, and the optional identifier and object are printed as plain
  // values when present.
  EXPECT_EQ(message.debug(), "XPCMessage { flags: [AlwaysSet | Reply], message_id: 7, message: Dictionary({\"a\": Int64(1)}) }");
}

TEST(XpcFormat, DebugFormIsOneLineWithEscapedText) {
  struct Case {
    std::string name;
    XPCObject object;
    std::string text;
  };
  // The raw string literal expects the escapes as visible characters: the quote, line feed and
  // escape byte must not reach the output as they are. The date counts nanoseconds from 1970, and
  // 978307200 seconds later is the start of 2001.
  const Case cases[] = {
      {"null", XPCObject::null(), "Null"},
      {"escaped string", XPCObject("a\"b\n\x1b"), R"(String("a\"b\n\x1b"))"},
      {"uuid", XPCObject(counting_uuid()), "Uuid(00112233-4455-6677-8899-aabbccddeeff)"},
      {"date", XPCObject(XPCDate{978'307'200'000'000'000}), "Date(2001-01-01T00:00:00Z)"},
      {"data", XPCObject(XPCData{1, 2}), "Data(data(2 bytes: 0102))"},
      {"array", XPCObject(XPCArray{XPCObject::boolean(true), XPCObject::uint64(2), XPCObject::real(0.5)}),
       "Array([Bool(true), UInt64(2), Double(0.5)])"},
      {"file transfer", XPCObject::file_transfer(3, XPCObject::null()), "FileTransfer { msg_id: 3, data: Null }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.object.debug(), c.text);
  }
}

TEST(XpcFormat, ConvertsToPropertyListValues) {
  struct Case {
    std::string name;
    XPCObject object;
    plist::Value value;
  };
  // Property-list dates count seconds from 2001 and XPC dates nanoseconds from 1970, so
  // 978307200.5 seconds becomes 0.5 and the unix epoch becomes -978307200. Some types are lost on
  // the way: a null becomes an empty string and a uuid its text. The file transfer identifier
  // keeps its bits but is read as signed, so 2^64-1 turns into -1.
  const Case cases[] = {
      {"null is an empty string", XPCObject::null(), plist::Value("")},
      {"bool", XPCObject::boolean(true), plist::Value(true)},
      {"int64", XPCObject::int64(-5), plist::Value(plist::Integer::from_signed(-5))},
      {"uint64 above the signed range", XPCObject::uint64(std::numeric_limits<std::uint64_t>::max()),
       plist::Value(plist::Integer::from_unsigned(std::numeric_limits<std::uint64_t>::max()))},
      {"double", XPCObject::real(2.25), plist::Value(2.25)},
      {"date at the property-list epoch", XPCObject(XPCDate{978'307'200'500'000'000}), plist::Value(plist::Date{0.5})},
      {"date at the unix epoch", XPCObject(XPCDate{0}), plist::Value(plist::Date{-978307200.0})},
      {"string", XPCObject("x"), plist::Value("x")},
      {"data", XPCObject(XPCData{1}), plist::Value(plist::Data{1})},
      {"uuid as text", XPCObject(counting_uuid()), plist::Value("00112233-4455-6677-8899-aabbccddeeff")},
      {"file transfer id read as signed", XPCObject::file_transfer(std::numeric_limits<std::uint64_t>::max(), "d"),
       plist::Value(plist::Dictionary{{"msg_id", plist::Value(std::int64_t{-1})}, {"data", "d"}})},
      {"dictionary keeps order", XPCDictionary{{"z", XPCArray{XPCObject::null()}}, {"a", XPCObject::int64(1)}},
       plist::Value(plist::Dictionary{{"z", plist::Array{plist::Value("")}}, {"a", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.object.to_plist(), c.value);
  }
}

TEST(XpcFormat, ConvertsFromPropertyListValues) {
  struct Case {
    std::string name;
    plist::Value value;
    std::optional<XPCObject> object;  // empty: refused
    // Read only for refused values; a case that converts leaves it at the default.
    K kind = K::Plist;
  };
  // Integers become Int64 even when the property list holds them as unsigned: 2^62 fits, while
  // 2^63 is one above the largest signed value and is refused as an overflow. Dates and uids are
  // refused, although XPC has a date type of its own. One such value deep inside a container
  // refuses the whole conversion.
  const Case cases[] = {
      {"dictionary keeps order",
       plist::Dictionary{{"z", 1}, {"a", plist::Array{true, 0.5, "s", plist::Data{7}}}},
       XPCObject(XPCDictionary{
           {"z", XPCObject::int64(1)},
           {"a", XPCArray{XPCObject::boolean(true), XPCObject::real(0.5), XPCObject("s"), XPCObject(XPCData{7})}}})},
      {"signed minimum", plist::Value(std::numeric_limits<std::int64_t>::min()),
       XPCObject::int64(std::numeric_limits<std::int64_t>::min())},
      {"unsigned within the signed range", plist::Value(std::uint64_t{1} << 62), XPCObject::int64(std::int64_t{1} << 62)},
      {"unsigned above the signed range", plist::Value(std::uint64_t{1} << 63), std::nullopt, K::IntegerOverflow},
      {"date", plist::Value(plist::Date{0}), std::nullopt, K::Plist},
      {"uid", plist::Value(plist::Uid{1}), std::nullopt, K::Plist},
      {"date deep inside", plist::Dictionary{{"a", plist::Array{plist::Date{0}}}}, std::nullopt, K::Plist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = XPCObject::from_plist(c.value);
    if (c.object) {
      ASSERT_TRUE(converted) << converted.error().debug();
      EXPECT_EQ(*converted, *c.object);
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().kind(), c.kind);
    }
  }
}

TEST(XpcFormat, DictionaryAccess) {
  const XPCObject object = XPCDictionary{{"a", XPCObject::int64(1)}};
  ASSERT_NE(object.to_dictionary(), nullptr);
  EXPECT_EQ(*object.to_dictionary()->get("a"), XPCObject::int64(1));
  // A wrong type gives a null pointer and not an error, so callers have to test the result before
  // using it.
  EXPECT_EQ(XPCObject("a").to_dictionary(), nullptr);
  EXPECT_EQ(to_xpc_value("text"), XPCObject(std::string("text")));
  // An unsigned value passed directly stays UInt64, unlike one that comes through from_plist.
  EXPECT_EQ(to_xpc_value(std::uint64_t{3}).type(), XPCType::UInt64);
}

}  // namespace
}  // namespace tethra::xpc
