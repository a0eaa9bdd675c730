#pragma once
// The receiving side's byte order as a small pure class: segments go in at their sequence numbers,
// in any order, overlapping or repeated; the reader takes each byte once, in order. Bytes that
// arrive behind a gap wait in the receive ring at their place until the gap closes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tethra/tunnel/byte_ring.hpp"
#include "tethra/tunnel/tcp_segment.hpp"

namespace tethra::tunnel {

struct SeqRange {
  std::uint32_t begin;
  std::uint32_t end;
  bool operator==(const SeqRange&) const = default;
};

class Reassembly {
 public:
  // What one segment's bytes did.
  struct Arrival {
    // New bytes of the segment inside the window (stored, or dropped for too many gaps).
    std::size_t accepted = 0;
    // Bytes that became readable in order: the segment's own and those behind the gap it closed.
    std::size_t delivered = 0;
    // It closed a gap: data that waited behind it became readable.
    bool filled_gap = false;
    // It starts behind a gap.
    bool out_of_order = false;
    // Behind a gap, and every byte of it was already waiting there (the network or the sender
    // repeated it).
    bool repeated = false;
    // Part of it lay beyond the window and was dropped (what follows it must come again).
    bool cut = false;
  };

  // `max_gaps` bounds the separate pieces waiting behind gaps; more arrive only with heavy loss.
  Reassembly(std::size_t capacity, std::size_t max_gaps) : ring_(capacity), max_gaps_(max_gaps) {}

  // The sequence number of the first byte expected: the one after the peer's SYN.
  void start(std::uint32_t next) { next_ = next; }
  // The peer's FIN takes one sequence number and no byte. Nothing can follow it, so pieces that
  // waited behind a gap past it were never the peer's stream: they are dropped, and no SACK
  // block reports them.
  void take_fin() {
    next_ += 1;
    ahead_.clear();
  }

  Arrival insert(std::uint32_t seq, std::span<const std::uint8_t> data);
  // Copies out up to out.size() bytes in order.
  std::size_t read(std::span<std::uint8_t> out);

  // The next sequence number expected in order (rcv_nxt).
  std::uint32_t next() const { return next_; }
  std::size_t readable() const { return ring_.size(); }
  // The room from `next` on: what the window may offer.
  std::size_t space() const { return ring_.free(); }
  std::size_t capacity() const { return ring_.capacity(); }
  bool has_gaps() const { return !ahead_.empty(); }
  // The pieces waiting behind gaps, nearest first.
  std::span<const SeqRange> ahead() const { return ahead_; }
  // The SACK blocks that an acknowledgement sent now reports (RFC 2018 4), at most out.size():
  // first the piece that holds the latest segment to arrive behind a gap, so that the sender
  // learns what that segment did, then the others nearest first, since the sender repairs the
  // oldest gap first. Returns how many; none without a gap.
  std::size_t sack_blocks(std::span<SackBlock> out) const;

 private:
  // False when every byte was already stored.
  bool store_ahead(std::uint32_t seq, std::span<const std::uint8_t> data);
  // Takes in the pieces the in-order bytes now reach; true when there were any.
  bool close_gaps();

  ByteRing ring_;
  std::size_t max_gaps_;
  std::uint32_t next_ = 0;
  // Sorted by distance from next_, disjoint and not touching.
  std::vector<SeqRange> ahead_;
  // Where the latest segment to arrive behind a gap started.
  std::uint32_t latest_ahead_ = 0;
};

}  // namespace tethra::tunnel
