#include "tethra/xpc/http2/frame.hpp"
#include "tethra/xpc/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "http2_test_support.hpp"

namespace tethra::xpc::http2 {
namespace {

using test::Bytes;
using test::cat;

Bytes text(std::string_view s) { return test::text_bytes(s); }
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
  return test::h2_frame(type, flags, stream, payload);
}

TEST(Http2Frame, SerializesToTheWireBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes expected;
  };
  const Case cases[] = {
      {"window update", WindowUpdateFrame{983041, 0}.serialize(),
       {0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01}},
      {"headers", HeadersFrame{3}.serialize(), {0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03}},
      {"settings",
       SettingsFrame{{{SettingKind::MaxConcurrentStreams, 100}, {SettingKind::InitialWindowSize, 1048576}}, 0, 0}
           .serialize(),
       {0x00, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x03, 0x00, 0x00, 0x00, 0x64,                    //
        0x00, 0x04, 0x00, 0x10, 0x00, 0x00}},
      {"settings ack", SettingsFrame{{}, 0, 0x1}.serialize(), {0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"empty data ending the stream", DataFrame{{}, 1, true}.serialize(),
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"data", DataFrame{{0xAA, 0xBB}, 0x01020304, false}.serialize(),
       {0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}},
      {"ping answer", PingFrame{{1, 2, 3, 4, 5, 6, 7, 8}, true}.serialize(),
       {0x00, 0x00, 0x08, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"reserved bit never written", HeadersFrame{0x80000003}.serialize(),
       {0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, c.expected);
  }
}

// Written out by hand: DataFrame::serialize calls append_data_frame, so comparing the two would
// pass whatever the frame's bytes were.
TEST(Http2Frame, AppendedDataFrameFollowsWhatTheBufferHeld) {
  struct Case {
    const char* name;
    std::uint32_t stream;
    Bytes payload;
    bool end_stream;
    Bytes header;
  };
  const Case cases[] = {
      // Above 16 KiB, so that a length cut to 14 or 16 bits shows.
      {"20000 bytes", 7, Bytes(20000, 0x5A), false, {0x00, 0x4E, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}},
      {"largest 24-bit length", 1, Bytes(0xFFFFFF, 0x01), false, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"empty, ending the stream", 0x7FFFFFFF, {}, true, {0x00, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{0xEE, 0xEF};
    append_data_frame(out, c.stream, c.payload, c.end_stream);
    EXPECT_TRUE(out == cat({{0xEE, 0xEF}, c.header, c.payload}));  // not EXPECT_EQ: 16 MiB of bytes on failure
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), cat({{0xEE, 0xEF}, c.header}));
  }
}

TEST(Http2Frame, HeaderRoundTrips) {
  const FrameHeader header{.length = 0xABCDEF, .type = 0x8, .flags = 0x25, .stream_id = 0x7FFFFFFF};
  std::array<std::uint8_t, frame_header_size> bytes{};
  encode_frame_header(header, bytes);
  EXPECT_EQ(decode_frame_header(bytes), header);
}

// Every prefix of a frame is incomplete; the whole frame, with more bytes after it, is parsed
// alone and reports its own size.
void expect_parses_only_when_whole(const Bytes& wire, const Frame& expected) {
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto parsed = parse_frame(std::span(wire).first(cut));
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_FALSE(*parsed);
  }
  const Bytes with_next = cat({wire, frame(0x1, 0x4, 9)});
  auto parsed = parse_frame(with_next);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  ASSERT_TRUE(*parsed);
  EXPECT_EQ((*parsed)->size, wire.size());
  EXPECT_EQ((*parsed)->frame, expected);
}

TEST(Http2Frame, ParsesWhatThePhoneSends) {
  struct Case {
    const char* name;
    Bytes bytes;
    Frame expected;
  };
  const Bytes settings_payload{0x00, 0x03, 0x00, 0x00, 0x00, 0x64, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00};
  const Case cases[] = {
      {"data", frame(0x0, 0x0, 1, {1, 2, 3}), DataFrame{{1, 2, 3}, 1, false}},
      {"data ending the stream", frame(0x0, 0x1, 3, {}), DataFrame{{}, 3, true}},
      {"padded data is taken whole", frame(0x0, 0x8, 3, {2, 9, 0, 0}), DataFrame{{2, 9, 0, 0}, 3, false}},
      {"headers drop their block", frame(0x1, 0x4, 1, {0x82, 0x86}), HeadersFrame{1}},
      {"reset keeps only the stream", frame(0x3, 0x0, 3, {0, 0, 0, 8}), StreamReset{3}},
      {"settings",
       frame(0x4, 0x0, 0, settings_payload),
       SettingsFrame{{{SettingKind::MaxConcurrentStreams, 100}, {SettingKind::InitialWindowSize, 1048576}}, 0, 0}},
      {"settings of 13 bytes ignore the last",
       frame(0x4, 0x0, 0, cat({settings_payload, {0xFF}})),
       SettingsFrame{{{SettingKind::MaxConcurrentStreams, 100}, {SettingKind::InitialWindowSize, 1048576}}, 0, 0}},
      {"settings shorter than an entry are empty", frame(0x4, 0x0, 0, {0x00, 0x05, 0x00}), SettingsFrame{{}, 0, 0}},
      {"settings ack keeps flags and stream", frame(0x4, 0x1, 5), SettingsFrame{{}, 5, 0x1}},
      {"window update", frame(0x8, 0x0, 3, {0x00, 0x0F, 0x00, 0x01}), WindowUpdateFrame{983041, 3}},
      {"window update drops the reserved bit", frame(0x8, 0x0, 0, {0x80, 0x00, 0x00, 0x05}), WindowUpdateFrame{5, 0}},
      {"reserved bit of the stream is ignored", frame(0x1, 0x4, 0x80000003), HeadersFrame{3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses_only_when_whole(c.bytes, c.expected);
  }
}

// What a connection held open for long meets besides the frames of RemoteXPC itself.
TEST(Http2Frame, ParsesWhatALongConnectionMeets) {
  struct Case {
    const char* name;
    Bytes bytes;
    Frame expected;
  };
  auto setting = [](std::uint16_t id, std::uint32_t value) {
    return cat({{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}, test::be32(value)});
  };
  const Bytes opaque{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  const Case cases[] = {
      {"ping", frame(0x6, 0x0, 0, opaque), PingFrame{{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}, false}},
      {"ping answer", frame(0x6, 0x1, 0, Bytes(8, 0)), PingFrame{{}, true}},
      {"priority", frame(0x2, 0x0, 1, {0, 0, 0, 0, 16}), IgnoredFrame{0x2}},
      {"priority of the wrong length", frame(0x2, 0x0, 3, {0}), IgnoredFrame{0x2}},
      {"type 0xA", frame(0xA, 0x0, 0, {1, 2}), IgnoredFrame{0xA}},
      {"type 255 with flags", frame(0xFF, 0xFF, 7, {1}), IgnoredFrame{0xFF}},
      {"settings a phone does not send are skipped",
       frame(0x4, 0x0, 0,
             cat({setting(1, 4096), setting(2, 0), setting(5, 16384), setting(6, 8192), setting(9, 1)})),
       SettingsFrame{{}, 0, 0}},
      {"unknown settings around known ones",
       frame(0x4, 0x0, 0, cat({setting(0xFFFF, 0), setting(3, 100), setting(5, 16384), setting(4, 7)})),
       SettingsFrame{{{SettingKind::MaxConcurrentStreams, 100}, {SettingKind::InitialWindowSize, 7}}, 0, 0}},
      {"largest initial window", frame(0x4, 0x0, 0, setting(4, 0x7FFFFFFF)),
       SettingsFrame{{{SettingKind::InitialWindowSize, 0x7FFFFFFF}}, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses_only_when_whole(c.bytes, c.expected);
  }
}

TEST(Http2Frame, SerializedFramesParseBack) {
  const SettingsFrame settings{{{SettingKind::InitialWindowSize, 7}}, 0, 0};
  const WindowUpdateFrame update{0x7FFFFFFF, 9};
  const HeadersFrame headers{11};
  const DataFrame data{Bytes(16384, 0x33), 13, true};
  const PingFrame ping{{8, 7, 6, 5, 4, 3, 2, 1}, true};
  struct Case {
    const char* name;
    Bytes wire;
    Frame frame;
  };
  const Case cases[] = {
      {"settings", settings.serialize(), settings},
      {"window update", update.serialize(), update},
      {"headers", headers.serialize(), headers},
      {"data", data.serialize(), data},
      {"ping", ping.serialize(), ping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parses_only_when_whole(c.wire, c.frame);
  }
}

TEST(Http2Frame, RefusesWhatThePhoneMustNotSend) {
  using K = XpcErrorKind;
  struct Case {
    const char* name;
    Bytes bytes;
    TethraError::Kind kind;
    std::optional<XpcError> xpc;
    std::string text;  // UnexpectedResponse payload
  };
  const Case cases[] = {
      {"push promise", frame(0x5, 0x4, 1, {0, 0, 0, 2}), TethraError::Kind::Xpc, XpcError{K::UnknownFrame, 5, ""}, ""},
      {"continuation", frame(0x9, 0x4, 1), TethraError::Kind::Xpc, XpcError{K::UnknownFrame, 9, ""}, ""},
      {"initial window above 2^31-1", frame(0x4, 0x0, 0, {0x00, 0x04, 0x80, 0x00, 0x00, 0x00}),
       TethraError::Kind::UnexpectedResponse, std::nullopt,
       "HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE of 2147483648 is above 2147483647"},
      {"initial window too large after an unknown setting",
       frame(0x4, 0x0, 0, {0x00, 0x05, 0x00, 0x00, 0x40, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}),
       TethraError::Kind::UnexpectedResponse, std::nullopt,
       "HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE of 4294967295 is above 2147483647"},
      {"ping of 7 bytes", frame(0x6, 0x0, 0, Bytes(7, 0)), TethraError::Kind::UnexpectedResponse, std::nullopt,
       "HTTP/2 ping frame body was not 8 bytes"},
      {"ping answer of 9 bytes", frame(0x6, 0x1, 0, Bytes(9, 0)), TethraError::Kind::UnexpectedResponse,
       std::nullopt, "HTTP/2 ping frame body was not 8 bytes"},
      {"ping on a stream", frame(0x6, 0x0, 1, Bytes(8, 0)), TethraError::Kind::UnexpectedResponse, std::nullopt,
       "HTTP/2 ping frame on stream 1"},
      {"goaway with text", frame(0x7, 0x0, 0, cat({Bytes(8, 0), text("bye")})), TethraError::Kind::Xpc,
       XpcError{K::HttpGoAway, 0, "bye"}, ""},
      {"goaway of the 8 mandatory bytes", frame(0x7, 0x0, 0, Bytes(8, 0)), TethraError::Kind::Xpc,
       XpcError{K::HttpGoAway, 0, ""}, ""},
      {"goaway of 4 bytes", frame(0x7, 0x0, 0, Bytes(4, 0)), TethraError::Kind::Xpc,
       XpcError{K::HttpGoAway, 0, "<MISSING>"}, ""},
      {"goaway of 7 bytes", frame(0x7, 0x0, 0, Bytes(7, 0)), TethraError::Kind::Xpc,
       XpcError{K::HttpGoAway, 0, "<MISSING>"}, ""},
      {"window update of 3 bytes", frame(0x8, 0x0, 0, {0, 0, 1}), TethraError::Kind::UnexpectedResponse, std::nullopt,
       "HTTP/2 window update frame body was not 4 bytes"},
      {"window update of 5 bytes", frame(0x8, 0x0, 0, {0, 0, 0, 1, 0}), TethraError::Kind::UnexpectedResponse,
       std::nullopt, "HTTP/2 window update frame body was not 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      auto partial = parse_frame(std::span(c.bytes).first(cut));
      ASSERT_TRUE(partial) << cut;
      EXPECT_FALSE(*partial) << cut;
    }
    auto parsed = parse_frame(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), c.kind);
    EXPECT_EQ(parsed.error().text(), c.text);
    ASSERT_EQ(parsed.error().detail<XpcError>() != nullptr, c.xpc.has_value());
    if (!c.xpc) continue;
    EXPECT_EQ(parsed.error().detail<XpcError>()->kind, c.xpc->kind);
    EXPECT_EQ(parsed.error().detail<XpcError>()->value, c.xpc->value);
    EXPECT_EQ(parsed.error().detail<XpcError>()->text, c.xpc->text);
  }
}

TEST(Http2Frame, GoAwayTextReplacesEachInvalidPartOnce) {
  struct Case {
    const char* name;
    Bytes debug_data;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", text("too many streams"), "too many streams"},
      {"four-byte character kept", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {"stray continuation", {'a', 0x80, 'b'}, "a\uFFFDb"},
      {"invalid byte", {0xFF}, "\uFFFD"},
      {"truncated three-byte sequence is one part", {0xE2, 0x82, 'x'}, "\uFFFDx"},
      {"truncated at the end", {'x', 0xF0, 0x9F, 0x98}, "x\uFFFD"},
      {"overlong two-byte form", {0xC0, 0xAF}, "\uFFFD\uFFFD"},
      {"surrogate", {0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(frame(0x7, 0x0, 0, cat({Bytes(8, 0), c.debug_data})));
    ASSERT_FALSE(parsed);
    ASSERT_TRUE(parsed.error().detail<XpcError>());
    EXPECT_EQ(parsed.error().detail<XpcError>()->text, c.expected);
  }
}

TEST(Http2Frame, LargestLengthIsIncompleteUntilWhole) {
  const Bytes header{0xFF, 0xFF, 0xFF, 0x0, 0x0, 0x0, 0x0, 0x0, 0x1};
  auto parsed = parse_frame(header);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(*parsed);
  EXPECT_EQ(decode_frame_header(std::span(header).first<frame_header_size>()).length, max_frame_payload);
}

}  // namespace
}  // namespace tethra::xpc::http2
