#pragma once
// NewReno congestion control (RFC 5681 with RFC 6582's recovery) as a small pure class: the sender
// reports its acknowledgements and timeouts, and reads back the congestion window and whether a
// segment must be resent at once.
#include <cstdint>

namespace tethra::tunnel {

class NewReno {
 public:
  // Recovery counts from the initial sequence number: duplicates of nothing sent yet start none.
  explicit NewReno(std::uint32_t initial_seq) : recover_(initial_seq) {}

  // The connection is established: the window starts at `initial_segments` segments of `mss`.
  void start(std::uint32_t mss, std::uint32_t initial_segments);

  // An ACK moved the first unacknowledged byte forward by `acked` to `ack`. True when it was a
  // partial acknowledgement during recovery: the next hole is lost too and must be resent now.
  bool on_new_ack(std::uint32_t ack, std::uint32_t acked);
  // A duplicate ACK while [snd_una, snd_max) is in flight. True when it calls for a fast
  // retransmit of the segment at snd_una.
  bool on_duplicate_ack(std::uint32_t snd_una, std::uint32_t snd_max);
  // The retransmission timer expired; `first` when no other expiry came since the last progress.
  void on_timeout(std::uint32_t snd_una, std::uint32_t snd_max, bool first);

  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  bool in_recovery() const { return in_recovery_; }

 private:
  std::uint32_t mss_ = 1;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0x7FFFFFFF;
  unsigned dupacks_ = 0;
  bool in_recovery_ = false;
  // The highest sequence number sent when the last recovery or timeout began.
  std::uint32_t recover_;
};

}  // namespace tethra::tunnel
