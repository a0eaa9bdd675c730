#include "tethra/tunnel/reassembly.hpp"

#include <algorithm>

#include "tethra/tunnel/tcp_seq.hpp"

namespace tethra::tunnel {

Reassembly::Arrival Reassembly::insert(std::uint32_t seq, std::span<const std::uint8_t> data) {
  Arrival arrival;
  if (seq_lt(seq, next_)) {
    // Bytes already taken in order arrive again: only what lies past them is new.
    const std::uint32_t old = seq_distance(seq, next_);
    data = old >= data.size() ? std::span<const std::uint8_t>{} : data.subspan(old);
    seq = next_;
  }
  const std::size_t offset = seq_distance(next_, seq);
  const std::size_t room = ring_.free();
  if (offset + data.size() > room) {
    data = offset >= room ? std::span<const std::uint8_t>{} : data.first(room - offset);
    arrival.cut = true;
  }
  if (data.empty()) return arrival;
  arrival.accepted = data.size();
  if (offset > 0) {
    arrival.out_of_order = true;
    latest_ahead_ = seq;
    arrival.repeated = !store_ahead(seq, data);
    return arrival;
  }
  const std::uint32_t before = next_;
  ring_.push(data);
  next_ += static_cast<std::uint32_t>(data.size());
  arrival.filled_gap = close_gaps();
  arrival.delivered = seq_distance(before, next_);
  return arrival;
}

bool Reassembly::store_ahead(std::uint32_t seq, std::span<const std::uint8_t> data) {
  const std::uint32_t end = seq + static_cast<std::uint32_t>(data.size());
  auto before = [this](std::uint32_t a, std::uint32_t b) { return seq_distance(next_, a) < seq_distance(next_, b); };
  // it: the first range that ends at or after our start; every range we touch merges with us.
  auto it = std::find_if(ahead_.begin(), ahead_.end(), [&](const SeqRange& r) { return !before(r.end, seq); });
  SeqRange merged{seq, end};
  auto last = it;
  while (last != ahead_.end() && !before(end, last->begin)) {
    if (before(last->begin, merged.begin)) merged.begin = last->begin;
    if (before(merged.end, last->end)) merged.end = last->end;
    ++last;
  }
  if (it == last && ahead_.size() >= max_gaps_) return true;  // the sender will resend it
  if (last - it == 1 && merged == *it) return false;
  ring_.write_ahead(seq_distance(next_, seq), data);
  it = ahead_.erase(it, last);
  ahead_.insert(it, merged);
  return true;
}

bool Reassembly::close_gaps() {
  bool closed = false;
  while (!ahead_.empty() && seq_le(ahead_.front().begin, next_)) {
    const SeqRange r = ahead_.front();
    ahead_.erase(ahead_.begin());
    if (seq_gt(r.end, next_)) {
      const std::uint32_t extra = seq_distance(next_, r.end);
      ring_.extend(extra);
      next_ = r.end;
    }
    closed = true;
  }
  return closed;
}

std::size_t Reassembly::sack_blocks(std::span<SackBlock> out) const {
  std::size_t n = 0;
  auto latest = std::find_if(ahead_.begin(), ahead_.end(), [this](const SeqRange& r) {
    return seq_le(r.begin, latest_ahead_) && seq_lt(latest_ahead_, r.end);
  });
  if (latest != ahead_.end() && n < out.size()) out[n++] = {latest->begin, latest->end};
  for (auto it = ahead_.begin(); it != ahead_.end() && n < out.size(); ++it) {
    if (it != latest) out[n++] = {it->begin, it->end};
  }
  return n;
}

std::size_t Reassembly::read(std::span<std::uint8_t> out) {
  const std::size_t n = ring_.pop(out);
  // Bytes written ahead sit at offsets from the current end, so only a ring without them may
  // start over at the front.
  if (ahead_.empty()) ring_.rewind();
  return n;
}

}  // namespace tethra::tunnel
