// The TCP state machine driven by scripted segments and a hand-moved clock.
#include "tethra/tunnel/tcp_connection.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

namespace tethra::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
  TcpHeader h;
  Bytes payload;
};

class CaptureSink final : public SegmentSink {
 public:
  bool full() const override { return sent.size() >= limit; }
  void emit(const TcpHeader& h, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) override {
    Sent s{h, Bytes(head.begin(), head.end())};
    s.payload.insert(s.payload.end(), tail.begin(), tail.end());
    sent.push_back(std::move(s));
  }
  std::vector<Sent> sent;
  std::size_t limit = SIZE_MAX;
};

Bytes pattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
  return b;
}

constexpr std::uint16_t local_port = 50000;
constexpr std::uint16_t remote_port = 58783;
constexpr std::uint32_t our_iss = 1000;
constexpr std::uint32_t peer_iss = 9000;

class Tcp : public ::testing::Test {
 protected:
  static TcpConfig small_config() {
    TcpConfig c;
    c.mss = 1000;
    c.receive_buffer = 8000;
    c.send_buffer = 64000;
    return c;
  }

  void make(TcpConfig c = small_config(), std::uint32_t iss = our_iss) {
    config = c;
    tcp.emplace(c, local_port, remote_port, iss);
  }

  std::vector<Sent> poll(std::size_t limit = SIZE_MAX) {
    CaptureSink sink;
    sink.limit = limit;
    tcp->poll_output(now, sink);
    return std::move(sink.sent);
  }

  void deliver(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window, const Bytes& payload = {}) {
    TcpHeader h;
    h.source_port = remote_port;
    h.destination_port = local_port;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = window;
    tcp->on_segment(h, payload, now);
  }

  // Bytes [from, to) of data, which the peer sends from its first sequence number on.
  void deliver_piece(const Bytes& data, std::size_t from, std::size_t to) {
    deliver(tcp_flag::ack, peer_iss + 1 + static_cast<std::uint32_t>(from), our_iss + 1, 1000,
            Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to)));
  }

  void advance(Duration d) {
    now += d;
    tcp->on_timer(now);
  }

  // SYN, SYN-ACK (with the peer's window scale when given), ACK.
  void establish(std::uint16_t peer_window = 0xFFFF, std::optional<std::uint8_t> peer_scale = 7,
                 std::uint16_t peer_mss = 1000, Duration rtt = 10ms, bool peer_sack = false) {
    tcp->open(now);
    auto syn = poll();
    ASSERT_EQ(syn.size(), 1u);
    now += rtt;
    TcpHeader h;
    h.source_port = remote_port;
    h.destination_port = local_port;
    h.seq = peer_iss;
    h.ack = syn[0].h.seq + 1;
    h.flags = tcp_flag::syn | tcp_flag::ack;
    h.window = peer_window;
    h.mss = peer_mss;
    h.window_scale = peer_scale;
    h.sack_permitted = peer_sack;
    tcp->on_segment(h, {}, now);
    ASSERT_EQ(tcp->state(), TcpState::Established);
    auto ack = poll();
    ASSERT_EQ(ack.size(), 1u);
    ASSERT_EQ(ack[0].h.flags, tcp_flag::ack);
  }

  std::uint32_t una() const { return tcp->snd_una(); }

  TcpConfig config;
  std::optional<TcpConnection> tcp;
  TimePoint now = TimePoint{} + 1h;
};

TEST_F(Tcp, SynAnnouncesMssAndWindowScale) {
  TcpConfig c = small_config();
  c.mss = 15940;  // an MTU of 16000
  c.receive_buffer = 1024 * 1024;
  make(c);
  tcp->open(now);
  auto syn = poll();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].h.flags, tcp_flag::syn);
  EXPECT_EQ(syn[0].h.seq, our_iss);
  EXPECT_EQ(syn[0].h.source_port, local_port);
  EXPECT_EQ(syn[0].h.destination_port, remote_port);
  EXPECT_EQ(syn[0].h.mss, 15940);
  EXPECT_EQ(syn[0].h.window_scale, 5);
  EXPECT_EQ(syn[0].h.window, 0xFFFF) << "a SYN's window is never scaled";
  EXPECT_TRUE(syn[0].payload.empty());
  EXPECT_TRUE(poll().empty()) << "one SYN until the timer says otherwise";
  EXPECT_EQ(tcp->state(), TcpState::SynSent);
}

TEST_F(Tcp, SynAckEstablishesAndIsAcknowledged) {
  make();
  tcp->open(now);
  poll();
  TcpHeader h;
  h.source_port = remote_port;
  h.destination_port = local_port;
  h.seq = peer_iss;
  h.ack = our_iss + 1;
  h.flags = tcp_flag::syn | tcp_flag::ack;
  h.window = 500;
  h.mss = 600;
  h.window_scale = 2;
  tcp->on_segment(h, {}, now);
  EXPECT_EQ(tcp->state(), TcpState::Established);
  EXPECT_EQ(tcp->send_mss(), 600u) << "the smaller of the two MSS";
  EXPECT_EQ(tcp->peer_window(), 500u) << "a SYN-ACK's window is not scaled";
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.flags, tcp_flag::ack);
  EXPECT_EQ(ack[0].h.seq, our_iss + 1);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 1);
  EXPECT_EQ(ack[0].h.window, 8000 >> window_scale_for(8000));

  // From now on the peer's window field is scaled by its shift.
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 100);
  EXPECT_EQ(tcp->peer_window(), 400u);
}

TEST_F(Tcp, WithoutPeerWindowScaleNeitherSideScales) {
  TcpConfig c = small_config();
  c.receive_buffer = 1024 * 1024;
  make(c);
  establish(0xFFFF, std::nullopt);
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 3000);
  EXPECT_EQ(tcp->peer_window(), 3000u);
  tcp->write(pattern(10));
  auto data = poll();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].h.window, 0xFFFF) << "a 1 MiB buffer shows as the unscaled maximum";
}

TEST_F(Tcp, SynIsRetransmittedWithBackoff) {
  make();
  tcp->open(now);
  ASSERT_EQ(poll().size(), 1u);
  const Duration expected[] = {1s, 2s, 4s};
  for (Duration wait : expected) {
    SCOPED_TRACE(wait.count());
    advance(wait - 1ms);
    EXPECT_TRUE(poll().empty());
    advance(1ms);
    auto syn = poll();
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].h.flags, tcp_flag::syn);
    EXPECT_EQ(syn[0].h.seq, our_iss);
  }
}

TEST_F(Tcp, ResetAnsweringSynRefusesTheConnection) {
  make();
  tcp->open(now);
  poll();
  // A reset whose ACK does not cover our SYN is not for us.
  deliver(tcp_flag::rst | tcp_flag::ack, 0, our_iss + 5, 0);
  EXPECT_EQ(tcp->state(), TcpState::SynSent);
  deliver(tcp_flag::rst | tcp_flag::ack, 0, our_iss + 1, 0);
  EXPECT_EQ(tcp->state(), TcpState::Closed);
  EXPECT_EQ(tcp->error(), asio::error::connection_refused);
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(tcp->finished());
}

TEST_F(Tcp, BogusAckInSynSentIsAnsweredWithReset) {
  make();
  tcp->open(now);
  poll();
  deliver(tcp_flag::syn | tcp_flag::ack, peer_iss, our_iss + 77, 1000);
  EXPECT_EQ(tcp->state(), TcpState::SynSent);
  auto rst = poll();
  ASSERT_GE(rst.size(), 1u);
  EXPECT_EQ(rst[0].h.flags, tcp_flag::rst);
  EXPECT_EQ(rst[0].h.seq, our_iss + 77);
}

// A phone that still holds a connection on our ports (left open by an earlier run) answers our SYN
// with an ACK of that connection: our reset frees the ports and the SYN follows at once, once.
TEST_F(Tcp, SynGoesAgainAtOnceBehindTheResetOfAStaleConnection) {
  make();
  tcp->open(now);
  ASSERT_EQ(poll().size(), 1u);
  now += 1ms;
  deliver(tcp_flag::ack, peer_iss + 500, peer_iss + 936, 63);
  auto answer = poll();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].h.flags, tcp_flag::rst);
  EXPECT_EQ(answer[0].h.seq, peer_iss + 936);
  EXPECT_EQ(answer[1].h.flags, tcp_flag::syn);
  EXPECT_EQ(answer[1].h.seq, our_iss);

  // A second such answer gets its reset, and the SYN waits for the timer as before.
  deliver(tcp_flag::ack, peer_iss + 500, peer_iss + 936, 63);
  auto second = poll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].h.flags, tcp_flag::rst);
  advance(1s);
  auto syn = poll();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].h.flags, tcp_flag::syn);

  deliver(tcp_flag::syn | tcp_flag::ack, peer_iss, our_iss + 1, 1000);
  EXPECT_EQ(tcp->state(), TcpState::Established);
}

TEST_F(Tcp, SendsWithinThePeersWindowAndRetransmitsWithBackoff) {
  make();
  establish(1500, 0);
  EXPECT_EQ(tcp->write(pattern(3000)), 3000u);
  auto first = poll();
  // 1000 bytes fit; 500 more would be a silly small segment while data is in flight.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].h.seq, our_iss + 1);
  EXPECT_EQ(first[0].payload, pattern(1000));
  EXPECT_TRUE(first[0].h.has(tcp_flag::ack));

  const Duration rto = tcp->rto();
  EXPECT_EQ(rto, 200ms) << "a 10 ms handshake sample puts the timeout at its floor";
  Duration wait = rto;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    advance(wait - 1ms);
    EXPECT_TRUE(poll().empty());
    advance(1ms);
    auto again = poll();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].h.seq, our_iss + 1);
    EXPECT_EQ(again[0].payload, pattern(1000));
    wait *= 2;
  }
  // The ACK resets the backoff and opens room for the rest.
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1001, 3000);
  auto rest = poll();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].h.seq, our_iss + 1001);
  EXPECT_EQ(rest[1].h.seq, our_iss + 2001);
  EXPECT_TRUE(rest[1].h.has(tcp_flag::psh));
  EXPECT_EQ(tcp->rto(), 200ms) << "the backed-off value does not outlive the loss";
}

TEST_F(Tcp, ThreeDuplicateAcksTriggerFastRetransmit) {
  make();
  establish(0xFFFF, 3);
  tcp->write(pattern(6000));
  auto burst = poll();
  ASSERT_EQ(burst.size(), 6u);
  // The second segment is lost; the peer acknowledges the first, then repeats that ACK for each
  // segment that arrives behind the hole.
  const std::uint32_t hole = our_iss + 1001;
  deliver(tcp_flag::ack, peer_iss + 1, hole, 8000);
  EXPECT_TRUE(poll().empty());
  deliver(tcp_flag::ack, peer_iss + 1, hole, 8000);
  deliver(tcp_flag::ack, peer_iss + 1, hole, 8000);
  EXPECT_TRUE(poll().empty()) << "two duplicates are not yet a loss";
  deliver(tcp_flag::ack, peer_iss + 1, hole, 8000);
  auto retransmit = poll();
  ASSERT_EQ(retransmit.size(), 1u);
  EXPECT_EQ(retransmit[0].h.seq, hole);
  EXPECT_EQ(retransmit[0].payload, pattern(1000, 1000));
  EXPECT_LT(tcp->cwnd(), 10000u);

  // The retransmission fills the hole and everything is acknowledged.
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 6001, 8000);
  EXPECT_EQ(una(), our_iss + 6001);
}

TEST_F(Tcp, PartialAckDuringRecoveryResendsTheNextHole) {
  make();
  establish(0xFFFF, 3);
  tcp->write(pattern(6000));
  ASSERT_EQ(poll().size(), 6u);
  // Segments 2 and 4 are lost.
  const std::uint32_t first_hole = our_iss + 1001;
  for (int i = 0; i < 4; ++i) deliver(tcp_flag::ack, peer_iss + 1, first_hole, 8000);
  auto r1 = poll();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].h.seq, first_hole);
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 3001, 8000);
  auto r2 = poll();
  ASSERT_FALSE(r2.empty());
  EXPECT_EQ(r2[0].h.seq, our_iss + 3001);
  EXPECT_EQ(r2[0].payload, pattern(1000, 3000));
}

TEST_F(Tcp, OutOfOrderSegmentsAreReassembled) {
  make();
  establish();
  const Bytes data = pattern(3000);
  const std::uint32_t base = peer_iss + 1;
  // Third piece first, then the second: each answered at once with the same ACK.
  deliver(tcp_flag::ack, base + 2000, our_iss + 1, 1000, Bytes(data.begin() + 2000, data.end()));
  auto dup1 = poll();
  ASSERT_EQ(dup1.size(), 1u);
  EXPECT_EQ(dup1[0].h.ack, base);
  deliver(tcp_flag::ack, base + 1000, our_iss + 1, 1000, Bytes(data.begin() + 1000, data.begin() + 2000));
  auto dup2 = poll();
  ASSERT_EQ(dup2.size(), 1u);
  EXPECT_EQ(dup2[0].h.ack, base);
  EXPECT_EQ(tcp->readable(), 0u);

  // The first piece fills the gap: one immediate ACK for everything.
  deliver(tcp_flag::ack, base, our_iss + 1, 1000, Bytes(data.begin(), data.begin() + 1000));
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, base + 3000);
  Bytes got(4000);
  got.resize(tcp->read(got));
  EXPECT_EQ(got, data);
}

// The packet loop hands over every segment of a carrier read before it asks for output, so one
// poll may answer many arrivals. The sender finds a loss only by counting duplicate ACKs: each
// segment behind a gap needs its own, or a burst after a loss shows as a single duplicate and the
// sender waits for its backed-off timeout instead of retransmitting at once.
TEST_F(Tcp, EachSegmentBehindAGapGetsItsOwnDuplicateAck) {
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // arriving together, in this order
    std::size_t sink_limit;
    std::vector<std::uint32_t> acks;  // what the polls send, as offsets from the peer's first byte
  } cases[] = {
      {"three segments behind one gap", {{1000, 2000}, {2000, 3000}, {3000, 4000}}, SIZE_MAX, {0, 0, 0}},
      // Counted as one more segment out of order, it would pass for reordering at the sender.
      {"a repeat of a segment already held earns no duplicate of its own",
       {{1000, 2000}, {1000, 2000}, {2000, 3000}},
       SIZE_MAX,
       {0, 0}},
      {"a busy sink keeps the rest for the next poll", {{1000, 2000}, {2000, 3000}, {3000, 4000}}, 2, {0, 0, 0}},
      {"the gap filled before the poll", {{1000, 2000}, {2000, 3000}, {0, 1000}}, SIZE_MAX, {3000}},
      {"part of the gap filled, a second one left", {{2000, 3000}, {3000, 4000}, {0, 1000}}, SIZE_MAX, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    establish();
    const Bytes data = pattern(4000);
    for (auto [from, to] : c.pieces) deliver_piece(data, from, to);
    std::vector<std::uint32_t> acks;
    for (int round = 0; round < 3; ++round) {
      for (const Sent& s : poll(c.sink_limit)) {
        EXPECT_EQ(s.h.flags, tcp_flag::ack);
        EXPECT_TRUE(s.payload.empty());
        acks.push_back(s.h.ack - (peer_iss + 1));
      }
    }
    EXPECT_EQ(acks, c.acks);
  }

  // A repeat that comes alone is still answered, so the sender hears from us.
  make();
  establish();
  const Bytes data = pattern(2000);
  deliver_piece(data, 1000, 2000);
  ASSERT_EQ(poll().size(), 1u);
  deliver_piece(data, 1000, 2000);
  auto answer = poll();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].h.ack, peer_iss + 1);
}

// With SACK, a sender without it would wait out a backed-off timeout for each loss it cannot
// find by counting duplicates; with the blocks it resends just the gap.
TEST_F(Tcp, AcknowledgementsReportWhatWaitsBehindAGapWhenBothOfferedSack) {
  make();
  tcp->open(now);
  auto syn = poll();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_TRUE(syn[0].h.sack_permitted);

  const struct {
    const char* name;
    bool ours;
    bool peers;
    std::vector<SackBlock> blocks;  // on the duplicate ACK, as offsets from the peer's first byte
  } cases[] = {
      {"both offered", true, true, {{2000, 3000}, {500, 1000}}},
      {"the peer did not", true, false, {}},
      {"we did not", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConfig config = small_config();
    config.selective_ack = c.ours;
    make(config);
    establish(0xFFFF, 7, 1000, 10ms, c.peers);
    const Bytes data = pattern(3000);
    deliver_piece(data, 500, 1000);
    ASSERT_EQ(poll().size(), 1u);
    deliver_piece(data, 2000, 3000);
    auto dup = poll();
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].h.ack, peer_iss + 1);
    std::vector<SackBlock> blocks;
    for (const auto& b : dup[0].h.sack_blocks()) blocks.push_back({b.left - (peer_iss + 1), b.right - (peer_iss + 1)});
    EXPECT_EQ(blocks, c.blocks);
  }
  TcpConfig without = small_config();
  without.selective_ack = false;
  make(without);
  tcp->open(now);
  EXPECT_FALSE(poll().at(0).h.sack_permitted);

  // A segment with data leaves the blocks out: the MSS leaves no room for them in its header.
  make();
  establish(0xFFFF, 7, 1000, 10ms, true);
  const Bytes data = pattern(2000);
  deliver_piece(data, 1000, 2000);
  ASSERT_EQ(poll().size(), 1u);
  ASSERT_EQ(tcp->write(pattern(100)), 100u);
  auto sent = poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), 100u);
  EXPECT_EQ(sent[0].h.sack_count, 0u);
  // Once the gap is filled nothing is left to report.
  deliver_piece(data, 0, 1000);
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 1 + 2000);
  EXPECT_EQ(ack[0].h.sack_count, 0u);
}

TEST_F(Tcp, ReadingEverythingInOrderKeepsTheDataWaitingBehindAGap) {
  // Emptying the receive buffer lets it start over at the front of its storage, but not while
  // out-of-order bytes wait at their place behind the gap.
  make();
  establish();
  const Bytes data = pattern(5000);
  const std::uint32_t base = peer_iss + 1;
  auto piece = [&](std::size_t from, std::size_t to) { deliver_piece(data, from, to); };
  Bytes got;
  auto read_all = [&] {
    Bytes chunk(8000);
    chunk.resize(tcp->read(chunk));
    got.insert(got.end(), chunk.begin(), chunk.end());
  };
  piece(0, 1500);
  read_all();
  piece(3000, 5000);  // ahead of the gap
  piece(1500, 2000);
  read_all();  // empties the buffer while the piece behind the gap waits
  piece(2000, 3000);
  read_all();
  EXPECT_EQ(got, data);
  EXPECT_EQ(tcp->rcv_nxt(), base + 5000);
}

TEST_F(Tcp, OverlappingAndDuplicateSegmentsDeliverEachByteOnce) {
  make();
  establish();
  const Bytes data = pattern(2500);
  const std::uint32_t base = peer_iss + 1;
  auto piece = [&](std::size_t from, std::size_t to) { deliver_piece(data, from, to); };
  piece(1500, 2500);
  piece(1200, 1800);
  piece(0, 700);
  piece(500, 1300);
  piece(0, 700);  // an old duplicate
  Bytes got(4000);
  got.resize(tcp->read(got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(tcp->rcv_nxt(), base + 2500);
}

TEST_F(Tcp, DataBeyondTheWindowIsDropped) {
  make();  // 8000-byte receive buffer
  establish();
  const std::uint32_t base = peer_iss + 1;
  deliver(tcp_flag::ack, base + 7500, our_iss + 1, 1000, pattern(1000));
  deliver(tcp_flag::ack, base, our_iss + 1, 1000, pattern(7500));
  EXPECT_EQ(tcp->readable(), 8000u) << "only the part inside the buffer was kept";
  EXPECT_EQ(tcp->rcv_nxt(), base + 8000);
}

TEST_F(Tcp, ReceiveWindowShrinksWhileDataIsUnread) {
  make();
  establish(0xFFFF, 3);
  const std::uint8_t shift = window_scale_for(8000);
  const std::uint32_t base = peer_iss + 1;
  std::uint32_t seq = base;
  std::vector<std::uint16_t> windows;
  for (int i = 0; i < 4; ++i) {
    deliver(tcp_flag::ack, seq, our_iss + 1, 1000, pattern(1000));
    seq += 1000;
    if (i % 2 == 1) {
      auto ack = poll();
      ASSERT_EQ(ack.size(), 1u) << "every second full segment is acknowledged at once";
      windows.push_back(ack[0].h.window);
    }
  }
  EXPECT_EQ(windows, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(6000 >> shift),
                                                 static_cast<std::uint16_t>(4000 >> shift)}));
  // Reading frees space: the reopened window is announced without waiting for data.
  Bytes sink(3000);
  tcp->read(sink);
  auto update = poll();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].h.window, 7000 >> shift);
  EXPECT_EQ(update[0].h.ack, seq);
}

TEST_F(Tcp, ReadingSendsAWindowUpdateOnlyWhenThePeerRunsShort) {
  // A reader that keeps up frees a segment's worth at every read; announcing each would double
  // the packets the sender has to process. The ACKs its data earns carry the window instead.
  struct Case {
    const char* name;
    int segments;  // 1000 bytes each, into an 8000-byte buffer
    std::size_t read;
    std::optional<std::uint16_t> update;  // the window the update announces, if one goes out
  };
  const Case cases[] = {
      {"reader keeps up", 2, 2000, std::nullopt},
      {"half the window left", 4, 1000, 5000},
      {"window closed", 8, 1000, 1000},
      {"less than a segment freed", 6, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    establish(0xFFFF, 0);
    std::uint32_t seq = peer_iss + 1;
    for (int i = 0; i < c.segments; ++i) {
      deliver(tcp_flag::ack, seq, our_iss + 1, 1000, pattern(1000));
      seq += 1000;
    }
    ASSERT_EQ(poll().size(), 1u) << "the data is acknowledged first";
    Bytes sink(c.read);
    ASSERT_EQ(tcp->read(sink), c.read);
    auto update = poll();
    if (!c.update) {
      EXPECT_TRUE(update.empty());
      continue;
    }
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].h.flags, tcp_flag::ack);
    EXPECT_EQ(update[0].h.ack, seq);
    EXPECT_EQ(update[0].h.window, *c.update);
  }
}

TEST_F(Tcp, FullSegmentsStreamingInAreAcknowledgedEveryFourth) {
  TcpConfig c = small_config();
  c.receive_buffer = 64000;
  make(c);
  establish();
  std::uint32_t seq = peer_iss + 1;
  auto arrive = [&](std::size_t size) {
    deliver(tcp_flag::ack, seq, our_iss + 1, 1000, pattern(size));
    seq += static_cast<std::uint32_t>(size);
    return poll();
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(arrive(1000).empty());
    auto ack = arrive(1000);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].h.ack, seq);
  }
  // A short segment ends the stream: the rule of every second full segment applies again.
  EXPECT_TRUE(arrive(1000).empty());
  EXPECT_TRUE(arrive(1000).empty());
  auto ack = arrive(400);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, seq);
}

TEST_F(Tcp, SingleSegmentIsAcknowledgedAfterAShortDelay) {
  make();
  establish();
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 1000, pattern(100));
  EXPECT_TRUE(poll().empty());
  ASSERT_TRUE(tcp->next_deadline());
  EXPECT_EQ(*tcp->next_deadline() - now, config.delayed_ack);
  advance(config.delayed_ack);
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 101);
}

// A sender running Nagle's algorithm holds the rest of its answer until this part is acknowledged.
TEST_F(Tcp, ShortSegmentEndingAWriteIsAcknowledgedAtOnce) {
  make();
  establish();
  deliver(tcp_flag::ack | tcp_flag::psh, peer_iss + 1, our_iss + 1, 1000, pattern(100));
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 101);
  EXPECT_FALSE(tcp->next_deadline()) << "no delayed ACK left behind";
}

TEST_F(Tcp, ZeroWindowIsProbedUntilItOpens) {
  make();
  establish(0xFFFF, 0);
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 0);
  tcp->write(pattern(500));
  EXPECT_TRUE(poll().empty());
  ASSERT_TRUE(tcp->next_deadline());
  advance(*tcp->next_deadline() - now);
  auto probe = poll();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_TRUE(probe[0].payload.empty());
  EXPECT_EQ(probe[0].h.seq, our_iss) << "an old sequence number makes the peer answer";
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 2000);
  auto data = poll();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, pattern(500));
}

TEST_F(Tcp, PeerClosesFirst) {
  make();
  establish();
  deliver(tcp_flag::ack | tcp_flag::fin, peer_iss + 1, our_iss + 1, 1000, pattern(10));
  EXPECT_EQ(tcp->state(), TcpState::CloseWait);
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 12) << "the FIN takes one sequence number";
  EXPECT_FALSE(tcp->at_eof()) << "the data before the FIN is still unread";
  Bytes got(100);
  EXPECT_EQ(tcp->read(got), 10u);
  EXPECT_TRUE(tcp->at_eof());
  EXPECT_TRUE(tcp->can_write()) << "our direction stays open";

  tcp->write(pattern(5));
  tcp->shutdown_send();
  EXPECT_EQ(tcp->state(), TcpState::LastAck);
  auto fin = poll();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].payload, pattern(5));
  EXPECT_TRUE(fin[0].h.has(tcp_flag::fin)) << "the FIN rides on the last data";
  deliver(tcp_flag::ack, peer_iss + 12, our_iss + 7, 1000);
  EXPECT_EQ(tcp->state(), TcpState::Closed);
  EXPECT_FALSE(tcp->error());
  EXPECT_TRUE(tcp->finished());
}

TEST_F(Tcp, WeCloseFirstAndLingerInTimeWait) {
  make();
  establish();
  tcp->shutdown_send();
  EXPECT_EQ(tcp->state(), TcpState::FinWait1);
  EXPECT_FALSE(tcp->can_write());
  auto fin = poll();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].h.flags, tcp_flag::fin | tcp_flag::ack);
  EXPECT_EQ(fin[0].h.seq, our_iss + 1);
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 2, 1000);
  EXPECT_EQ(tcp->state(), TcpState::FinWait2);
  // The peer may still send before its own FIN.
  deliver(tcp_flag::ack | tcp_flag::fin, peer_iss + 1, our_iss + 2, 1000, pattern(4));
  EXPECT_EQ(tcp->state(), TcpState::TimeWait);
  EXPECT_EQ(tcp->readable(), 4u);
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 6);
  // A retransmitted FIN is acknowledged again.
  deliver(tcp_flag::ack | tcp_flag::fin, peer_iss + 1, our_iss + 2, 1000, pattern(4));
  ASSERT_EQ(poll().size(), 1u);
  advance(config.time_wait);
  EXPECT_EQ(tcp->state(), TcpState::Closed);
  EXPECT_FALSE(tcp->error());
}

TEST_F(Tcp, FinIsRetransmittedLikeData) {
  make();
  establish();
  tcp->shutdown_send();
  ASSERT_EQ(poll().size(), 1u);
  advance(tcp->rto());
  auto again = poll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].h.flags, tcp_flag::fin | tcp_flag::ack);
  EXPECT_EQ(again[0].h.seq, our_iss + 1);
}

TEST_F(Tcp, SimultaneousCloseGoesThroughClosing) {
  make();
  establish();
  tcp->shutdown_send();
  poll();
  // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
  deliver(tcp_flag::ack | tcp_flag::fin, peer_iss + 1, our_iss + 1, 1000);
  EXPECT_EQ(tcp->state(), TcpState::Closing);
  deliver(tcp_flag::ack, peer_iss + 2, our_iss + 2, 1000);
  EXPECT_EQ(tcp->state(), TcpState::TimeWait);
}

TEST_F(Tcp, FinAheadOfAGapWaitsForTheGap) {
  make();
  establish();
  deliver(tcp_flag::ack | tcp_flag::fin, peer_iss + 101, our_iss + 1, 1000, pattern(50, 100));
  EXPECT_EQ(tcp->state(), TcpState::Established);
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1, 1000, pattern(100));
  EXPECT_EQ(tcp->state(), TcpState::CloseWait);
  EXPECT_EQ(tcp->rcv_nxt(), peer_iss + 152);
  Bytes got(200);
  got.resize(tcp->read(got));
  EXPECT_EQ(got, pattern(150));
  EXPECT_TRUE(tcp->at_eof());
}

TEST_F(Tcp, ResetInWindowFailsTheConnection) {
  make();
  establish();
  // Out of the window: ignored.
  deliver(tcp_flag::rst, peer_iss + 1 + 100000, 0, 0);
  EXPECT_EQ(tcp->state(), TcpState::Established);
  deliver(tcp_flag::rst, peer_iss + 1, 0, 0);
  EXPECT_EQ(tcp->state(), TcpState::Closed);
  EXPECT_EQ(tcp->error(), asio::error::connection_reset);
  EXPECT_TRUE(poll().empty()) << "a reset is never answered";
}

TEST_F(Tcp, AbortSendsReset) {
  make();
  establish();
  tcp->abort();
  auto rst = poll();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].h.flags, tcp_flag::rst | tcp_flag::ack);
  EXPECT_EQ(rst[0].h.seq, our_iss + 1);
  EXPECT_TRUE(tcp->finished());
}

TEST_F(Tcp, SegmentsAcrossTheSequenceWrap) {
  make(small_config(), 0xFFFFFFFFu - 1500);
  establish(0xFFFF, 3);
  tcp->write(pattern(3000));
  auto sent = poll();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].h.seq, 0xFFFFFFFFu - 1499);
  EXPECT_EQ(sent[2].h.seq, static_cast<std::uint32_t>(0xFFFFFFFFu - 1499 + 2000));
  deliver(tcp_flag::ack, peer_iss + 1, static_cast<std::uint32_t>(0xFFFFFFFFu - 1499 + 3000), 8000);
  EXPECT_EQ(una(), static_cast<std::uint32_t>(0xFFFFFFFFu - 1499 + 3000));
  EXPECT_FALSE(tcp->next_deadline()) << "nothing outstanding, no timer";
}

TEST_F(Tcp, AckForUnsentDataIsAnsweredNotTaken) {
  make();
  establish();
  tcp->write(pattern(100));
  poll();
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 5000, 1000);
  EXPECT_EQ(una(), our_iss + 1);
  auto ack = poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_TRUE(ack[0].payload.empty());
}

TEST_F(Tcp, ABusySinkDefersSegmentsWithoutLosingThem) {
  make();
  establish(0xFFFF, 3);
  tcp->write(pattern(4000));
  auto first = poll(1);
  ASSERT_EQ(first.size(), 1u);
  auto rest = poll();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].h.seq, our_iss + 1001);
}

TEST_F(Tcp, SlowStartGrowsAndTimeoutCollapsesTheCongestionWindow) {
  TcpConfig c = small_config();
  c.send_buffer = 200000;
  make(c);
  establish(0xFFFF, 7);
  tcp->write(pattern(200000));
  auto first = poll();
  EXPECT_EQ(first.size(), 10u) << "initial window of ten segments";
  deliver(tcp_flag::ack, peer_iss + 1, our_iss + 1 + 10000, 0xFFFF);
  EXPECT_EQ(tcp->cwnd(), 12000u);
  auto second = poll();
  EXPECT_EQ(second.size(), 12u);
  advance(tcp->rto());
  EXPECT_EQ(tcp->cwnd(), 1000u);
  auto resend = poll();
  ASSERT_EQ(resend.size(), 1u) << "after a timeout, one segment from the first unacknowledged byte";
  EXPECT_EQ(resend[0].h.seq, our_iss + 1 + 10000);
}

}  // namespace
}  // namespace tethra::tunnel
