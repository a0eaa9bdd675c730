/*
 * Pins the arithmetic beneath the tunnel's TCP with fixed numbers: sequence comparison on a
 * wrapping counter, retransmission timeouts, window scaling and updates, congestion control and
 * ACK thresholds, then the byte ring that stores stream data. The arithmetic functions take plain
 * values, so their cases stand apart; only an RttEstimate is carried by the caller from one sample
 * to the next. The ring tests depend on call order, since each push, pop, write_ahead, extend or
 * rewind works from the positions the earlier calls left. Tables name the failing row through
 * SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "tethra/tunnel/byte_ring.hpp"
#include "tethra/tunnel/tcp_control.hpp"
#include "tethra/tunnel/tcp_seq.hpp"

namespace tethra::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(SequenceArithmetic, ComparesOnTheCircle) {
  struct Case {
    const char* name;
    std::uint32_t a;
    std::uint32_t b;
    bool lt;
    bool le;
  };
  // Order follows the shorter way round: from 0xFFFFFFF0 to 0x10 is 0x20 steps forward, so the
  // numerically larger value comes first. The tested distances stop at 0x7FFFFFFF because at
  // exactly 2^31 neither way is shorter.
  const Case cases[] = {
      {"equal", 5, 5, false, true},
      {"plainly before", 5, 6, true, true},
      {"plainly after", 6, 5, false, false},
      {"before the wrap", 0xFFFFFFF0u, 0x10, true, true},
      {"after the wrap", 0x10, 0xFFFFFFF0u, false, false},
      {"just under half the circle", 0, 0x7FFFFFFFu, true, true},
      {"zero and max", 0xFFFFFFFFu, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seq_lt(c.a, c.b), c.lt);
    EXPECT_EQ(seq_le(c.a, c.b), c.le);
    // Swapping the arguments lets the lt and le columns serve for gt and ge too.
    EXPECT_EQ(seq_gt(c.b, c.a), c.lt);
    EXPECT_EQ(seq_ge(c.b, c.a), c.le);
  }
  EXPECT_EQ(seq_max(0xFFFFFFF0u, 0x10), 0x10u);
  EXPECT_EQ(seq_min(0xFFFFFFF0u, 0x10), 0xFFFFFFF0u);
  EXPECT_EQ(seq_distance(0xFFFFFFF0u, 0x10), 0x20u);
}

TEST(SequenceArithmetic, RangeMembershipAcrossTheWrap) {
  struct Case {
    const char* name;
    std::uint32_t x;
    std::uint32_t start;
    std::uint32_t length;
    bool inside;
  };
  // The range is half-open and its end may wrap: 0xFFFFFFFE + 8 is 6 modulo 2^32, so 2 lies inside
  // and 6 is the first value outside. An empty range excludes even its own start.
  const Case cases[] = {
      {"at start", 100, 100, 10, true},
      {"last inside", 109, 100, 10, true},
      {"one past", 110, 100, 10, false},
      {"before", 99, 100, 10, false},
      {"empty range", 100, 100, 0, false},
      {"wrapped inside", 2, 0xFFFFFFFEu, 8, true},
      {"wrapped past", 6, 0xFFFFFFFEu, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seq_in_range(c.x, c.start, c.length), c.inside);
  }
}

TEST(RetransmissionTimeout, FollowsRfc6298) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    Duration rto;
  };
  // In the steady case the second sample has no deviation, so RTTVAR decays from 200 ms to 3/4 of
  // it, 150 ms, and the timeout is 1000 ms. Two 1 ms samples work out at 2.5 ms and are raised to
  // 200 ms; 50 s would give 150 s and is cut to 60 s.
  const Case cases[] = {
      // First sample R: SRTT = R, RTTVAR = R/2, RTO = R + 4 * R/2 = 3R.
      {"first sample 100 ms", {100ms}, 300ms},
      {"tiny samples hit the floor", {1ms, 1ms}, 200ms},
      {"steady 400 ms", {400ms, 400ms}, 400ms + 4 * 150ms},
      {"huge sample capped", {50s}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RttEstimate e;
    // Each result feeds the next call, because the first sample sets the estimate and later ones
    // are smoothed into it.
    for (auto s : c.samples) e = rtt_after_sample(e, s);
    EXPECT_EQ(e.rto, c.rto);
  }
}

TEST(RetransmissionTimeout, BeforeAnySampleTheInitialValue) {
  EXPECT_EQ(rto_for(RttEstimate{}), 1s);
  RttEstimate e;
  e = rtt_after_sample(e, 100ms);
  // Overwriting rto leaves the smoothed values alone, and rto_for recomputes from those: 100 ms +
  // 4 * 50 ms.
  e.rto = 3200ms;  // backed off
  EXPECT_EQ(rto_for(e), 300ms) << "the estimate, not the backoff";
}

TEST(RetransmissionTimeout, BackoffDoublesUpToTheMaximum) {
  struct Case {
    Duration rto;
    Duration after;
  };
  for (const auto& c : {Case{200ms, 400ms}, Case{1s, 2s}, Case{40s, 60s}, Case{60s, 60s}}) {
    EXPECT_EQ(rto_after_backoff(c.rto, 60s), c.after);
  }
}

TEST(Windows, ScaleAndFieldArithmetic) {
  struct ScaleCase {
    std::size_t buffer;
    std::uint8_t shift;
  };
  // The shift is the smallest that brings the buffer within 16 bits. 256 KiB >> 2 is 65536, one
  // too many, hence 3; 2^40 would need far more than 14, the largest shift TCP allows.
  for (const auto& c : {ScaleCase{0, 0}, ScaleCase{65535, 0}, ScaleCase{65536, 1}, ScaleCase{256 * 1024, 3},
                        ScaleCase{1024 * 1024, 5}, ScaleCase{std::size_t{1} << 40, 14}}) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(window_scale_for(c.buffer), c.shift);
  }
  struct FieldCase {
    const char* name;
    std::size_t free;
    std::uint8_t shift;
    std::uint16_t field;
  };
  // Rounding down keeps the promise within the real space: 1000 >> 5 is 31 units, or 992 bytes.
  // The price is that 31 free bytes look like a closed window.
  const FieldCase fields[] = {
      {"unscaled", 1000, 0, 1000},
      {"unscaled capped", 100000, 0, 0xFFFF},
      {"scaled rounds down", 1000, 5, 31},
      {"less than one unit", 31, 5, 0},
      {"full scaled buffer", 1024 * 1024, 5, 32768},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_field_for(c.free, c.shift), c.field);
  }
  EXPECT_EQ(window_from_field(0xFFFF, 14), 0xFFFFu << 14);
  EXPECT_EQ(window_from_field(100, 0), 100u);
}

TEST(Windows, SendableIsTheSmallerWindowLessWhatFlies) {
  struct Case {
    const char* name;
    std::uint32_t in_flight;
    std::uint32_t peer;
    std::uint32_t cwnd;
    std::uint32_t sendable;
  };
  // The last row guards the unsigned subtraction: 1000 - 1500 would wrap to almost 2^32 and let
  // the sender flood a window that has shrunk.
  const Case cases[] = {
      {"peer limits", 0, 1000, 5000, 1000},
      {"congestion limits", 0, 5000, 1000, 1000},
      {"part in flight", 400, 1000, 5000, 600},
      {"window full", 1000, 1000, 5000, 0},
      {"window shrank below flight", 1500, 1000, 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sendable_bytes(c.in_flight, c.peer, c.cwnd), c.sendable);
  }
}

TEST(CongestionControl, GrowthAndLoss) {
  // Slow start: grows by what was acknowledged, at most two segments per ACK.
  EXPECT_EQ(cwnd_after_ack(10000, 0x7FFFFFFF, 1000, 1000), 11000u);
  // The 5000 acknowledged bytes count as only two segments of 1000.
  EXPECT_EQ(cwnd_after_ack(10000, 0x7FFFFFFF, 5000, 1000), 12000u);
  // Congestion avoidance: about one segment per window.
  EXPECT_EQ(cwnd_after_ack(10000, 5000, 1000, 1000), 10100u);
  // The increment 1000 * 1000 / 4000000 is zero in integers, so a minimum of one byte keeps a very
  // large window growing.
  EXPECT_EQ(cwnd_after_ack(4000000, 5000, 1000, 1000), 4000001u);
  EXPECT_EQ(ssthresh_after_loss(10000, 1000), 5000u);
  // Half of 1000 would be 500, so the floor of two segments applies.
  EXPECT_EQ(ssthresh_after_loss(1000, 1000), 2000u);
}

TEST(Windows, UpdateOnlyWhenWorthASegmentOrHalfTheBuffer) {
  struct Case {
    const char* name;
    std::size_t advertised;
    std::size_t available;
    bool send;
  };
  // With 1000-byte segments and a 64000-byte buffer, a gain of one segment counts only if the peer
  // has at most 32000 bytes left. That is why 33000 to 40000 stays silent although it gains 7000.
  const Case cases[] = {
      {"no growth", 5000, 5000, false},
      {"a few bytes", 5000, 5100, false},
      {"one segment", 5000, 6000, true},
      {"from zero", 0, 1000, true},
      {"shrinking", 5000, 4000, false},
      {"more than half the buffer still open", 33000, 40000, false},
      {"exactly half the buffer left", 32000, 40000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_update_worth_sending(c.advertised, c.available, 1000, 64000), c.send);
  }
  EXPECT_TRUE(window_update_worth_sending(0, 600, 1000, 1200)) << "half of a small buffer";
}

TEST(Windows, AcknowledgeEveryFourthFullSegmentWhileStreaming) {
  struct Case {
    const char* name;
    std::size_t segment;
    std::size_t buffer;
    std::size_t threshold;
  };
  // A full segment asks for four segments or a quarter of the buffer, whichever is less, but at
  // least two segments. A 160000-byte buffer gives 40000, below 63760; a 40000-byte one gives
  // 10000, which is raised to 31880. One byte short of full drops straight to two segments.
  const Case cases[] = {
      {"full segments into a large buffer", 15940, 1024 * 1024, 4 * 15940},
      {"a short segment", 15939, 1024 * 1024, 2 * 15940},
      {"an empty arrival", 0, 1024 * 1024, 2 * 15940},
      {"a quarter of the buffer is less than four", 15940, 160000, 40000},
      {"never below every second segment", 15940, 40000, 2 * 15940},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ack_threshold(c.segment, 15940, c.buffer), c.threshold);
  }
}

TEST(Windows, AcknowledgeAtOnceOnlyAShortSegmentThatEndsAWrite) {
  struct Case {
    const char* name;
    std::size_t segment;
    bool push;
    bool at_once;
  };
  const Case cases[] = {
      {"short, pushed", 100, true, true},
      {"short, not pushed", 100, false, false},
      {"full-sized, pushed", 15940, true, false},
      {"full-sized, not pushed", 15940, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ack_at_once(c.segment, 15940, c.push), c.at_once);
  }
}

TEST(ByteRing, WrapsAndKeepsBytesWrittenAhead) {
  ByteRing ring(8);
  const std::vector<std::uint8_t> abcdef = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(ring.push(abcdef), 6u);
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ(ring.pop(out), 4u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  // Stored "ef" at 4..5; write "XY" two bytes past the end, across the wrap, then fill the gap.
  ring.write_ahead(2, std::vector<std::uint8_t>{'X', 'Y'});
  // Bytes written ahead are stored but not counted until extend takes them in, so a gap cannot be
  // read as data.
  EXPECT_EQ(ring.size(), 2u);
  ring.write_ahead(0, std::vector<std::uint8_t>{'g', 'h'});
  // Covers "gh" at 6..7 and "XY" at 0..1 in one step. Extending before the gap was filled would
  // have exposed stale storage.
  ring.extend(4);
  auto [head, tail] = ring.peek(0, 6);
  std::string joined(head.begin(), head.end());
  joined.append(tail.begin(), tail.end());
  EXPECT_EQ(joined, "efghXY");
  EXPECT_FALSE(tail.empty()) << "the bytes crossed the end of storage";
  EXPECT_EQ(ring.push(std::vector<std::uint8_t>(5, 'z')), 2u) << "only the free space is taken";
}

TEST(ByteRing, EmptyingDoesNotMoveBytesWrittenAhead) {
  ByteRing ring(8);
  ring.push(std::vector<std::uint8_t>{'a', 'b', 'c'});
  // The data ends at index 3, so an offset of 1 puts 'Q' at index 4. If the pop below reset the
  // ring to the front, 'P' would land at 0 and 'Q' would no longer follow it.
  ring.write_ahead(1, std::vector<std::uint8_t>{'Q'});
  std::vector<std::uint8_t> out(3);
  ring.pop(out);
  ring.write_ahead(0, std::vector<std::uint8_t>{'P'});
  ring.extend(2);
  // The ring holds two bytes and out has room for three, so only the first two elements are
  // checked.
  ring.pop(out);
  EXPECT_EQ(out[0], 'P');
  EXPECT_EQ(out[1], 'Q');
}

TEST(ByteRing, RewindStartsAnEmptyRingAtTheFront) {
  ByteRing ring(8);
  std::vector<std::uint8_t> out(6);
  ring.push(std::vector<std::uint8_t>(6, 'a'));
  ring.pop(out);
  // Without this the read position stays at 6 and the eight bytes below would split into two and
  // six.
  ring.rewind();
  ring.push(std::vector<std::uint8_t>(8, 'b'));
  auto [head, tail] = ring.peek(0, 8);
  EXPECT_EQ(head.size(), 8u);
  EXPECT_TRUE(tail.empty()) << "a full ring from the front does not wrap";

  ring.pop(std::span(out).first(2));
  ring.rewind();
  EXPECT_EQ(ring.size(), 6u) << "a ring still holding bytes is left alone";
  auto [head2, tail2] = ring.peek(0, 6);
  EXPECT_EQ(head2.size() + tail2.size(), 6u);
  // Comparing addresses shows that the six bytes stayed in place at 2..7, which their count alone
  // would not.
  EXPECT_EQ(head2.data(), head.data() + 2);
}

}  // namespace
}  // namespace tethra::tunnel
