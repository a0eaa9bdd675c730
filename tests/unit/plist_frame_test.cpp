#include "tethra/device/plist_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tethra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(PlistFrame, EncodeWritesTheBigEndianLengthThenTheBody) {
  auto frame = encode_plist_frame(bytes_of("<dict/>"));
  ASSERT_TRUE(frame) << frame.error().debug();
  EXPECT_EQ(*frame, (Bytes{0, 0, 0, 7, '<', 'd', 'i', 'c', 't', '/', '>'}));
}

TEST(PlistFrame, DecodeTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t needed;    // when incomplete
    std::string body;      // when whole
    std::size_t consumed;  // when whole
  };
  const Case cases[] = {
      {"nothing", {}, 4, "", 0},
      {"part of the length", {0, 0, 1}, 4, "", 0},
      {"length without body", {0, 0, 0, 3}, 7, "", 0},
      {"part of the body", {0, 0, 0, 3, 'a'}, 7, "", 0},
      {"empty body", {0, 0, 0, 0}, 0, "", 4},
      {"whole frame", {0, 0, 0, 2, 'h', 'i'}, 0, "hi", 6},
      {"a second frame stays unread", {0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'}, 0, "a", 5},
      {"frame of exactly the limit, announced", {0x01, 0x00, 0x00, 0x00}, 4 + max_plist_frame, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = decode_plist_frame(c.bytes);
    ASSERT_TRUE(step) << step.error().debug();
    if (c.consumed == 0) {
      ASSERT_TRUE(std::holds_alternative<FrameIncomplete>(*step));
      EXPECT_EQ(std::get<FrameIncomplete>(*step).needed, c.needed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PlistFrame>(*step));
    const auto& frame = std::get<PlistFrame>(*step);
    EXPECT_EQ(std::string(frame.body.begin(), frame.body.end()), c.body);
    EXPECT_EQ(frame.consumed, c.consumed);
  }
}

TEST(PlistFrame, LengthsAboveTheLimitAreRefusedBeforeTheBodyArrives) {
  for (Bytes header : {Bytes{0x01, 0x00, 0x00, 0x01}, Bytes{0xff, 0xff, 0xff, 0xff}}) {
    auto step = decode_plist_frame(header);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind(), TethraError::Kind::UnexpectedResponse);
    EXPECT_EQ(step.error().text(), "property list frame too large");
  }
}

TEST(PlistFrame, EveryPrefixOfAFrameAsksForTheRestExactly) {
  const Bytes body = bytes_of("<plist><dict/></plist>");
  auto frame = encode_plist_frame(body);
  ASSERT_TRUE(frame);
  for (std::size_t cut = 0; cut <= frame->size(); ++cut) {
    SCOPED_TRACE(cut);
    auto step = decode_plist_frame(std::span(*frame).first(cut));
    ASSERT_TRUE(step);
    if (cut < frame->size()) {
      ASSERT_TRUE(std::holds_alternative<FrameIncomplete>(*step));
      // Never more than the frame holds: the reader must not take bytes that follow it.
      const std::size_t needed = std::get<FrameIncomplete>(*step).needed;
      EXPECT_GT(needed, cut);
      EXPECT_LE(needed, frame->size());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PlistFrame>(*step));
    const auto& whole = std::get<PlistFrame>(*step);
    EXPECT_EQ(Bytes(whole.body.begin(), whole.body.end()), body);
    EXPECT_EQ(whole.consumed, frame->size());
  }
}

}  // namespace
}  // namespace tethra
