#pragma once
// One TCP client connection as a pure state machine: segments and the clock go in, segments come
// out through a sink, and the application reads and writes its buffers. No I/O, no threads; the
// packet loop drives it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "tethra/tunnel/byte_ring.hpp"
#include "tethra/tunnel/new_reno.hpp"
#include "tethra/tunnel/reassembly.hpp"
#include "tethra/tunnel/tcp_control.hpp"
#include "tethra/tunnel/tcp_segment.hpp"

namespace tethra::tunnel {

using TimePoint = std::chrono::steady_clock::time_point;

enum class TcpState { Closed, SynSent, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck };
std::string_view state_name(TcpState state);

struct TcpConfig {
  // The payload size we announce in our MSS option and never exceed when sending.
  std::uint16_t mss = 1440;
  std::size_t receive_buffer = 1024 * 1024;
  std::size_t send_buffer = 1024 * 1024;
  RtoLimits rto{};
  // Short, because the peer's congestion window grows with our ACKs.
  Duration delayed_ack = std::chrono::milliseconds(20);
  // Our closing side lingers this long to answer a retransmitted FIN.
  Duration time_wait = std::chrono::seconds(2);
  // Consecutive retransmission timeouts before the connection is given up.
  unsigned max_retransmissions = 12;
  std::uint32_t initial_cwnd_segments = 10;
  // Separate out-of-order pieces kept for reassembly; more arrive only with heavy loss.
  std::size_t max_reassembly_gaps = 64;
  // Offer selective acknowledgements (RFC 2018): what waits behind a gap is reported to the
  // sender, which then resends only what is missing. Without it, a Linux sender that sees
  // reordering stops retransmitting fast and waits out a backed-off timeout for every loss.
  bool selective_ack = true;
};

// Where the connection puts the segments it wants sent.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  // The connection asks before building each segment and keeps its work for later when full.
  virtual bool full() const = 0;
  // The payload comes in at most two pieces (the send buffer is a ring).
  virtual void emit(const TcpHeader& header, std::span<const std::uint8_t> payload_head,
                    std::span<const std::uint8_t> payload_tail) = 0;
};

class TcpConnection {
 public:
  TcpConnection(TcpConfig config, std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t initial_seq);

  // Starts the three-way handshake: a SYN is due on the next poll.
  void open(TimePoint now);

  void on_segment(const TcpHeader& header, std::span<const std::uint8_t> payload, TimePoint now);
  // Runs the timers that are due at `now`.
  void on_timer(TimePoint now);
  // Emits whatever is due, as much as the sink takes.
  void poll_output(TimePoint now, SegmentSink& sink);
  // The earliest moment on_timer has work, if any.
  std::optional<TimePoint> next_deadline() const;

  // Application side. write copies what fits in the send buffer and returns how much; read copies
  // out received bytes in order and returns how much.
  std::size_t write(std::span<const std::uint8_t> bytes);
  std::size_t read(std::span<std::uint8_t> out);
  // Queues our FIN behind the data already written.
  void shutdown_send();
  // Drops everything and resets the connection.
  void abort();
  // Fails the connection without telling the peer, for when no packet can reach it any more.
  void terminate(std::error_code reason) { fail(reason); }

  TcpState state() const { return state_; }
  std::error_code error() const { return error_; }
  std::uint16_t local_port() const { return local_port_; }
  std::uint16_t remote_port() const { return remote_port_; }
  bool established() const;
  std::size_t readable() const { return rx_.readable(); }
  // The peer's FIN arrived and every byte before it was read.
  bool at_eof() const { return peer_fin_ && rx_.readable() == 0; }
  bool can_write() const;
  std::size_t writable() const { return can_write() ? send_.free() : 0; }
  bool send_shut_down() const { return fin_queued_; }
  // Nothing more will ever happen on this connection.
  bool finished() const { return state_ == TcpState::Closed && !rst_pending_; }

  // For tests and diagnostics.
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t rcv_nxt() const { return rx_.next(); }
  std::uint32_t cwnd() const { return cc_.cwnd(); }
  std::uint32_t send_mss() const { return snd_mss_; }
  std::uint32_t peer_window() const { return snd_wnd_; }
  Duration rto() const { return rtt_.rto; }

 private:
  void on_segment_syn_sent(const TcpHeader& h, TimePoint now);
  bool acceptable(std::uint32_t seq, std::uint32_t length) const;
  // Returns false when the segment must be dropped.
  bool process_ack(const TcpHeader& h, std::size_t payload_size, TimePoint now);
  void on_new_ack(std::uint32_t ack, TimePoint now);
  void process_payload(const TcpHeader& h, std::span<const std::uint8_t> payload, TimePoint now);
  void acknowledge_in_order(const Reassembly::Arrival& arrival, bool push, TimePoint now);
  void accept_fin(TimePoint now);
  void on_retransmit_timeout(TimePoint now);
  void fail(std::error_code ec);

  void send_new_data(TimePoint now, SegmentSink& sink);
  void emit_data(TimePoint now, SegmentSink& sink, std::uint32_t seq, std::size_t length, bool fin);
  void emit(SegmentSink& sink, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> head = {},
            std::span<const std::uint8_t> tail = {});
  std::uint16_t window_field() const;
  std::uint32_t data_end() const { return snd_una_ + static_cast<std::uint32_t>(send_.size()); }
  void arm_rto(TimePoint now);

  TcpConfig config_;
  std::uint16_t local_port_;
  std::uint16_t remote_port_;
  TcpState state_ = TcpState::Closed;
  std::error_code error_;

  // Sending. The send ring holds the bytes from snd_una on.
  std::uint32_t iss_;
  std::uint32_t snd_una_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_max_;  // one past the highest sequence number ever sent
  std::uint32_t snd_wnd_ = 0;
  std::uint32_t max_snd_wnd_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint8_t snd_wscale_ = 0;
  std::uint32_t snd_mss_;
  ByteRing send_;
  bool fin_queued_ = false;
  std::uint32_t fin_seq_ = 0;
  bool fin_acked_ = false;
  bool syn_pending_ = false;
  bool syn_resent_ = false;  // the SYN went again at once after a stale connection's answer
  bool retransmit_one_ = false;
  bool probe_pending_ = false;
  bool rst_pending_ = false;
  std::uint32_t rst_seq_ = 0;
  std::uint32_t rst_ack_ = 0;
  bool rst_with_ack_ = true;

  NewReno cc_;

  // Timers.
  RttEstimate rtt_;
  std::optional<TimePoint> rto_at_;
  unsigned retransmissions_ = 0;
  bool timing_ = false;
  std::uint32_t timed_seq_ = 0;
  TimePoint timed_at_{};
  std::optional<TimePoint> persist_at_;
  Duration persist_interval_{0};
  std::optional<TimePoint> delayed_ack_at_;
  std::optional<TimePoint> close_at_;

  // Receiving. The reassembly holds unread bytes and those waiting behind a gap.
  std::uint32_t irs_ = 0;
  std::uint8_t our_wscale_;
  std::uint8_t rcv_wscale_ = 0;
  std::uint32_t rcv_mss_;
  Reassembly rx_;
  // Both sides offered SACK: our acknowledgements carry the pieces waiting behind gaps.
  bool sack_ok_ = false;
  std::optional<std::uint32_t> ahead_fin_;
  bool peer_fin_ = false;
  std::uint32_t advertised_edge_ = 0;
  bool ack_now_ = false;
  // Out-of-order segments not yet answered: each earns a duplicate ACK of its own.
  std::size_t duplicate_acks_due_ = 0;
  std::size_t unacked_bytes_ = 0;
};

}  // namespace tethra::tunnel
