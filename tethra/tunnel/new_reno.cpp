#include "tethra/tunnel/new_reno.hpp"

#include <algorithm>

#include "tethra/tunnel/tcp_control.hpp"
#include "tethra/tunnel/tcp_seq.hpp"

namespace tethra::tunnel {

namespace {

// Far beyond any window the tunnel's buffers allow; keeps the growth from wrapping.
constexpr std::uint32_t max_cwnd = 64u * 1024 * 1024;

}  // namespace

void NewReno::start(std::uint32_t mss, std::uint32_t initial_segments) {
  mss_ = std::max<std::uint32_t>(mss, 1);
  cwnd_ = initial_segments * mss_;
}

bool NewReno::on_new_ack(std::uint32_t ack, std::uint32_t acked) {
  if (!in_recovery_) {
    dupacks_ = 0;
    cwnd_ = std::min(max_cwnd, cwnd_after_ack(cwnd_, ssthresh_, acked, mss_));
    return false;
  }
  if (seq_ge(ack, recover_)) {
    // RFC 6582 3.2 (3): full acknowledgement ends recovery with the halved window.
    cwnd_ = ssthresh_;
    in_recovery_ = false;
    dupacks_ = 0;
    return false;
  }
  // RFC 6582 3.2 (5): partial acknowledgement deflates by what it acknowledged, less one segment.
  cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss_;
  return true;
}

bool NewReno::on_duplicate_ack(std::uint32_t snd_una, std::uint32_t snd_max) {
  ++dupacks_;
  if (in_recovery_) {
    // RFC 6582 3.2 (4): each further duplicate means a segment left the network.
    cwnd_ += mss_;
    return false;
  }
  if (dupacks_ != 3) return false;
  // RFC 6582 3.2 (2): duplicates of a window that was already recovered (or resent after a
  // timeout) do not start another fast retransmit.
  if (seq_lt(snd_una, recover_)) return false;
  // RFC 5681 3.2 fast retransmit.
  ssthresh_ = ssthresh_after_loss(seq_distance(snd_una, snd_max), mss_);
  cwnd_ = ssthresh_ + 3 * mss_;
  recover_ = snd_max;
  in_recovery_ = true;
  return true;
}

void NewReno::on_timeout(std::uint32_t snd_una, std::uint32_t snd_max, bool first) {
  // RFC 5681 3.1 (4): after a timeout, slow start from one segment; a repeated timeout does not
  // halve the threshold again.
  if (first) ssthresh_ = ssthresh_after_loss(seq_distance(snd_una, snd_max), mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  dupacks_ = 0;
  recover_ = snd_max;
}

}  // namespace tethra::tunnel
