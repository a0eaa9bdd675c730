// Reassembly of received segments: tables of arrivals, each checked for what it delivered, and
// the bytes read out at the end against what was sent.
#include "tethra/tunnel/reassembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tethra::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sender's byte at stream offset i.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

Bytes stream_bytes(std::size_t from, std::size_t length) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = byte_at(from + i);
  return b;
}

struct Arrive {
  std::uint32_t offset;  // from the first expected sequence number
  std::size_t length;
  // What the arrival reports.
  std::size_t accepted;
  std::size_t delivered;
  bool out_of_order = false;
  bool filled_gap = false;
  bool cut = false;
  bool repeated = false;
};

struct Case {
  const char* name;
  std::vector<Arrive> arrivals;
  std::size_t readable;                 // in-order bytes at the end
  std::vector<SeqRange> ahead;          // waiting behind a gap at the end, as offsets
  std::size_t capacity = 1000;
  std::size_t max_gaps = 8;
  std::uint32_t first = 5000;
};

TEST(Reassembly, DeliversEachByteOnceInOrder) {
  const Case cases[] = {
      {"in order", {{0, 100, 100, 100}, {100, 50, 50, 50}}, 150, {}},
      {"out of order, then the gap fills",
       {{100, 50, 50, 0, true}, {0, 100, 100, 150, false, true}},
       150,
       {}},
      {"overlap with bytes already taken", {{0, 100, 100, 100}, {50, 100, 50, 50}}, 150, {}},
      {"exact duplicate", {{0, 100, 100, 100}, {0, 100, 0, 0}}, 100, {}},
      {"old duplicate wholly before the next byte", {{0, 300, 300, 300}, {100, 50, 0, 0}}, 300, {}},
      {"duplicate of a piece waiting ahead",
       {{200, 50, 50, 0, true}, {200, 50, 50, 0, true, false, false, true}},
       0,
       {{200, 250}}},
      {"part of a piece waiting ahead",
       {{200, 50, 50, 0, true}, {210, 20, 20, 0, true, false, false, true}},
       0,
       {{200, 250}}},
      {"overlapping pieces ahead merge",
       {{200, 50, 50, 0, true}, {230, 50, 50, 0, true}, {100, 20, 20, 0, true}},
       0,
       {{100, 120}, {200, 280}}},
      {"touching pieces ahead merge", {{200, 50, 50, 0, true}, {250, 50, 50, 0, true}}, 0, {{200, 300}}},
      {"one piece bridges several",
       {{100, 10, 10, 0, true}, {120, 10, 10, 0, true}, {140, 10, 10, 0, true}, {105, 40, 40, 0, true}},
       0,
       {{100, 150}}},
      {"in-order piece covers one waiting ahead", {{50, 20, 20, 0, true}, {0, 100, 100, 100, false, true}}, 100, {}},
      {"gap closes up to the next gap",
       {{100, 50, 50, 0, true}, {300, 50, 50, 0, true}, {0, 100, 100, 150, false, true}},
       150,
       {{300, 350}}},
      {"window edge cuts the tail", {{900, 200, 100, 0, true, false, true}, {0, 900, 900, 1000, false, true}}, 1000, {}},
      {"exactly up to the window edge", {{0, 1000, 1000, 1000}}, 1000, {}},
      {"beyond a full window", {{0, 1000, 1000, 1000}, {1000, 10, 0, 0, false, false, true}}, 1000, {}},
      {"wholly beyond the window", {{1000, 10, 0, 0, false, false, true}}, 0, {}},
      {"empty segment at the edge is not cut", {{0, 1000, 1000, 1000}, {1000, 0, 0, 0}}, 1000, {}},
      {"too many gaps: the sender resends the newest",
       {{100, 10, 10, 0, true}, {200, 10, 10, 0, true}, {300, 10, 10, 0, true}, {0, 100, 100, 110, false, true}},
       110,
       {{200, 210}},
       1000,
       2},
      {"across the sequence wrap",
       {{40, 24, 24, 0, true}, {0, 40, 40, 64, false, true}},
       64,
       {},
       1000,
       8,
       0xFFFFFFE0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembly rx(c.capacity, c.max_gaps);
    rx.start(c.first);
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      SCOPED_TRACE("arrival " + std::to_string(i));
      const Arrive& a = c.arrivals[i];
      const Bytes data = stream_bytes(a.offset, a.length);
      const auto got = rx.insert(c.first + a.offset, data);
      EXPECT_EQ(got.accepted, a.accepted);
      EXPECT_EQ(got.delivered, a.delivered);
      EXPECT_EQ(got.out_of_order, a.out_of_order);
      EXPECT_EQ(got.filled_gap, a.filled_gap);
      EXPECT_EQ(got.cut, a.cut);
      EXPECT_EQ(got.repeated, a.repeated);
    }
    EXPECT_EQ(rx.next(), c.first + static_cast<std::uint32_t>(c.readable));
    std::vector<SeqRange> ahead;
    for (const SeqRange& r : rx.ahead()) ahead.push_back({r.begin - c.first, r.end - c.first});
    EXPECT_EQ(ahead, c.ahead);
    Bytes out(c.capacity + 1);
    out.resize(rx.read(out));
    EXPECT_EQ(out, stream_bytes(0, c.readable));
  }
}

TEST(Reassembly, ReadingFreesWindowWithoutMovingBytesAhead) {
  Reassembly rx(100, 8);
  rx.start(0);
  ASSERT_EQ(rx.insert(0, stream_bytes(0, 60)).delivered, 60u);
  ASSERT_TRUE(rx.insert(70, stream_bytes(70, 30)).out_of_order);
  EXPECT_EQ(rx.space(), 40u);
  Bytes first(60);
  ASSERT_EQ(rx.read(first), 60u);
  EXPECT_EQ(rx.space(), 100u);
  // The gap closes after the reader emptied everything in front of it.
  EXPECT_EQ(rx.insert(60, stream_bytes(60, 10)).delivered, 40u);
  Bytes rest(100);
  rest.resize(rx.read(rest));
  EXPECT_EQ(rest, stream_bytes(60, 40));
}

// What an acknowledgement reports behind the gaps: the piece of the latest arrival first, then
// the others nearest first, at most as many as the option has room for.
TEST(Reassembly, SackBlocksPutTheLatestArrivalFirst) {
  struct Piece {
    std::uint32_t offset;
    std::size_t length;
  };
  const struct {
    const char* name;
    std::vector<Piece> pieces;  // arriving in this order, from offset 0 = the expected byte
    std::size_t room;
    std::vector<SackBlock> blocks;  // as offsets
  } cases[] = {
      {"in order: nothing to report", {{0, 10}}, 4, {}},
      {"one piece", {{20, 10}}, 4, {{20, 30}}},
      {"the latest far piece first", {{20, 10}, {50, 10}, {80, 10}}, 4, {{80, 90}, {20, 30}, {50, 60}}},
      {"the latest near piece first", {{80, 10}, {50, 10}, {20, 10}}, 4, {{20, 30}, {50, 60}, {80, 90}}},
      {"a piece that joins another reports both as one", {{20, 10}, {50, 10}, {30, 5}}, 4, {{20, 35}, {50, 60}}},
      {"room for two", {{20, 5}, {40, 5}, {60, 5}, {80, 5}}, 2, {{80, 85}, {20, 25}}},
      {"the latest arrival's piece was delivered", {{20, 10}, {40, 10}, {0, 30}}, 4, {{40, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembly rx(1000, 8);
    const std::uint32_t first = 0xFFFFFFF0;  // the sequence space wraps under the pieces
    rx.start(first);
    for (const auto& p : c.pieces) rx.insert(first + p.offset, stream_bytes(p.offset, p.length));
    std::vector<SackBlock> out(c.room);
    out.resize(rx.sack_blocks(out));
    for (auto& b : out) b = {b.left - first, b.right - first};
    EXPECT_EQ(out, c.blocks);
  }
}

TEST(Reassembly, FinTakesASequenceNumberAndNoByte) {
  Reassembly rx(100, 8);
  rx.start(10);
  rx.insert(10, stream_bytes(0, 5));
  // Bytes claimed past the FIN, which a peer never sends: found by fuzzing, they once made the
  // first SACK block start at the acknowledgement itself.
  ASSERT_TRUE(rx.insert(16, stream_bytes(6, 3)).out_of_order);
  rx.take_fin();
  EXPECT_EQ(rx.next(), 16u);
  EXPECT_EQ(rx.readable(), 5u);
  EXPECT_FALSE(rx.has_gaps());
  std::vector<SackBlock> blocks(4);
  EXPECT_EQ(rx.sack_blocks(blocks), 0u);
}

}  // namespace
}  // namespace tethra::tunnel
