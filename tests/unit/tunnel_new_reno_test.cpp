// NewReno congestion control driven by scripted acknowledgements and timeouts.
#include "tethra/tunnel/new_reno.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tethra::tunnel {
namespace {

// The round size keeps the window arithmetic readable: one segment is 1000 bytes, so two segments,
// the floor of the threshold, are 2000.
constexpr std::uint32_t mss = 1000;
// Sequence number 0 is the start value itself, so the first data byte is 1, which is why the
// scripts begin with snd_una at 1.
constexpr std::uint32_t iss = 0;
// The threshold expected until a loss sets one. It lies far above the scripted windows, so growth
// before a loss is slow start.
constexpr std::uint32_t no_threshold = 0x7FFFFFFF;

enum class Event { NewAck, DuplicateAck, Timeout, RepeatedTimeout };

struct Step {
  Event event;
  // NewAck: ack, bytes it acknowledged. DuplicateAck and timeouts: snd_una, snd_max.
  std::uint32_t a;
  // For duplicates and timeouts, b - a is the data in flight, from which a loss derives the
  // threshold: 10001 - 1 = 10000 gives 5000, while 1001 - 1 = 1000 would give 500 and is raised to
  // 2000.
  std::uint32_t b;
  bool resend_now;  // what the call returned
  // Expected after the call. The third duplicate gives 5000 + 3 * 1000 = 8000; a partial ACK of
  // 3000 then gives 8000 - 3000 + 1000 = 6000. Above the threshold, an ACK adds 1000 * 1000 /
  // 11000 = 90, rounded down.
  std::uint32_t cwnd;
  std::uint32_t ssthresh;
  // Recovery lasts until an ACK reaches the snd_max seen when it began: with 10001, an ACK of 3001
  // stays in it and 10001 leaves it. A timeout also ends it.
  bool in_recovery;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Timeouts return nothing, so they yield false here and their steps must have resend_now false.
// The last argument tells a first timeout from a repeated one, which must leave the threshold
// alone.
bool apply(NewReno& cc, const Step& s) {
  switch (s.event) {
    case Event::NewAck: return cc.on_new_ack(s.a, s.b);
    case Event::DuplicateAck: return cc.on_duplicate_ack(s.a, s.b);
    case Event::Timeout: cc.on_timeout(s.a, s.b, true); return false;
    case Event::RepeatedTimeout: cc.on_timeout(s.a, s.b, false); return false;
  }
  return false;
}

TEST(NewReno, FollowsTheScript) {
  using enum Event;
  // Every case starts with ten segments of 1000 bytes and 10000 bytes in flight from 1.
  const Case cases[] = {
      {"slow start grows by what is acknowledged, at most two segments per ACK",
       {{NewAck, 1001, 1000, false, 11000, no_threshold, false},
        {NewAck, 6001, 5000, false, 13000, no_threshold, false}}},
      {"congestion avoidance grows by about a segment per window",
       {{Timeout, 1, 20001, false, 1000, 10000, false},
        {NewAck, 2001, 2000, false, 3000, 10000, false},
        {NewAck, 4001, 2000, false, 5000, 10000, false},
        {NewAck, 6001, 2000, false, 7000, 10000, false},
        {NewAck, 8001, 2000, false, 9000, 10000, false},
        {NewAck, 10001, 2000, false, 11000, 10000, false},
        {NewAck, 12001, 2000, false, 11090, 10000, false}}},
      {"three duplicate ACKs: fast retransmit, then recovery inflates and a full ACK deflates",
       {{DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, true, 8000, 5000, true},
        {DuplicateAck, 1, 10001, false, 9000, 5000, true},
        {NewAck, 10001, 10000, false, 5000, 5000, false}}},
      {"partial ACK during recovery resends the next hole and stays in recovery",
       {{DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, true, 8000, 5000, true},
        {NewAck, 3001, 3000, true, 6000, 5000, true},
        {NewAck, 10001, 7000, false, 5000, 5000, false}}},
      {"a new ACK resets the duplicate count",
       {{DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {NewAck, 1001, 1000, false, 11000, no_threshold, false},
        {DuplicateAck, 1001, 10001, false, 11000, no_threshold, false},
        {DuplicateAck, 1001, 10001, false, 11000, no_threshold, false},
        {DuplicateAck, 1001, 10001, true, 7500, 4500, true}}},
      {"duplicates of data resent after a timeout start no fast retransmit",
       {{Timeout, 1, 10001, false, 1000, 5000, false},
        {DuplicateAck, 1, 10001, false, 1000, 5000, false},
        {DuplicateAck, 1, 10001, false, 1000, 5000, false},
        {DuplicateAck, 1, 10001, false, 1000, 5000, false}}},
      {"timeout collapses the window; a repeated one keeps the threshold",
       {{NewAck, 1001, 1000, false, 11000, no_threshold, false},
        {Timeout, 1001, 12001, false, 1000, 5500, false},
        {RepeatedTimeout, 1001, 12001, false, 1000, 5500, false}}},
      {"timeout during recovery ends it",
       {{DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, false, 10000, no_threshold, false},
        {DuplicateAck, 1, 10001, true, 8000, 5000, true},
        {Timeout, 1, 10001, false, 1000, 5000, false}}},
      {"the threshold never drops below two segments",
       {{Timeout, 1, 1001, false, 1000, 2000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller per case, since duplicate count, threshold and recovery carry over from
    // step to step.
    NewReno cc(iss);
    cc.start(mss, 10);
    // Fatal, because the expected windows all build on this starting value.
    ASSERT_EQ(cc.cwnd(), 10000u);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // Must run before the getters below, which read the state this step leaves behind.
      EXPECT_EQ(apply(cc, s), s.resend_now);
      EXPECT_EQ(cc.cwnd(), s.cwnd);
      EXPECT_EQ(cc.ssthresh(), s.ssthresh);
      EXPECT_EQ(cc.in_recovery(), s.in_recovery);
    }
  }
}

}  // namespace
}  // namespace tethra::tunnel
