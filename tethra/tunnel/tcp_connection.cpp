#include "tethra/tunnel/tcp_connection.hpp"

#include <algorithm>

#include <asio/error.hpp>

#include "tethra/tunnel/tcp_seq.hpp"

namespace tethra::tunnel {

namespace {

// RFC 8200 minimum link MTU 1280 less the IPv6 and TCP headers: what a peer without an MSS
// option can take.
constexpr std::uint32_t ipv6_default_mss = 1220;

}  // namespace

std::string_view state_name(TcpState state) {
  switch (state) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::Closing: return "CLOSING";
    case TcpState::TimeWait: return "TIME-WAIT";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::LastAck: return "LAST-ACK";
  }
  return "?";
}

TcpConnection::TcpConnection(TcpConfig config, std::uint16_t local_port, std::uint16_t remote_port,
                             std::uint32_t initial_seq)
    : config_(config),
      local_port_(local_port),
      remote_port_(remote_port),
      iss_(initial_seq),
      snd_una_(initial_seq),
      snd_nxt_(initial_seq),
      snd_max_(initial_seq),
      snd_mss_(std::max<std::uint32_t>(config.mss, 1)),
      send_(config.send_buffer),
      cc_(initial_seq),
      our_wscale_(window_scale_for(config.receive_buffer)),
      rcv_mss_(std::min<std::uint32_t>(std::max<std::uint32_t>(config.mss, 1), 536)),
      rx_(config.receive_buffer, config.max_reassembly_gaps) {
  rtt_.rto = config_.rto.initial;
}

bool TcpConnection::established() const {
  return state_ != TcpState::Closed && state_ != TcpState::SynSent;
}

bool TcpConnection::can_write() const {
  return (state_ == TcpState::Established || state_ == TcpState::CloseWait) && !fin_queued_;
}

void TcpConnection::open(TimePoint) {
  if (state_ != TcpState::Closed || error_) return;
  state_ = TcpState::SynSent;
  syn_pending_ = true;
}

void TcpConnection::fail(std::error_code ec) {
  state_ = TcpState::Closed;
  if (!error_) error_ = ec;
  rto_at_.reset();
  persist_at_.reset();
  delayed_ack_at_.reset();
  close_at_.reset();
  syn_pending_ = retransmit_one_ = probe_pending_ = ack_now_ = false;
  duplicate_acks_due_ = 0;
}

// ---- arriving segments ----

void TcpConnection::on_segment(const TcpHeader& h, std::span<const std::uint8_t> payload, TimePoint now) {
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynSent) return on_segment_syn_sent(h, now);

  const auto length = static_cast<std::uint32_t>(payload.size() + (h.has(tcp_flag::syn) ? 1 : 0) +
                                                 (h.has(tcp_flag::fin) ? 1 : 0));
  if (!acceptable(h.seq, length)) {
    // RFC 793: a zero window still lets valid ACKs through, or we could never learn that the
    // peer has taken our data while its own reader is stalled.
    if (rx_.space() == 0 && h.seq == rx_.next() && h.has(tcp_flag::ack) && !h.has(tcp_flag::rst)) {
      process_ack(h, payload.size(), now);
    }
    if (!h.has(tcp_flag::rst)) ack_now_ = true;
    return;
  }
  if (h.has(tcp_flag::rst)) {
    // The tunnel is a private link: an in-window reset is the peer's, not a blind attacker's.
    const bool closing = state_ == TcpState::TimeWait || state_ == TcpState::LastAck || state_ == TcpState::Closing;
    if (closing) {
      state_ = TcpState::Closed;
      rto_at_.reset();
      close_at_.reset();
    } else {
      fail(make_error_code(asio::error::connection_reset));
    }
    return;
  }
  if (h.has(tcp_flag::syn)) {
    // RFC 5961 4.2: a SYN on a synchronized connection gets a challenge ACK, nothing more.
    ack_now_ = true;
    return;
  }
  if (!h.has(tcp_flag::ack)) return;
  if (!process_ack(h, payload.size(), now)) return;
  if (state_ == TcpState::Closed) return;
  process_payload(h, payload, now);
}

void TcpConnection::on_segment_syn_sent(const TcpHeader& h, TimePoint now) {
  const bool has_ack = h.has(tcp_flag::ack);
  if (has_ack && !(seq_gt(h.ack, iss_) && seq_le(h.ack, snd_max_))) {
    // RFC 793: an ACK for something we never sent answers a connection that is not ours.
    if (!h.has(tcp_flag::rst)) {
      rst_pending_ = true;
      rst_seq_ = h.ack;
      rst_with_ack_ = false;
      // Most often the peer still holds a connection on these ports that an earlier process left
      // open, and answered our SYN with a challenge ACK (RFC 5961 4.2). Our reset frees the ports,
      // so the SYN goes again right behind it instead of after the retransmission timeout, a whole
      // second. Once per connection, so that a peer answering every SYN so cannot make us loop.
      if (!syn_resent_) {
        syn_resent_ = true;
        syn_pending_ = true;
      }
    }
    return;
  }
  if (h.has(tcp_flag::rst)) {
    if (has_ack) fail(make_error_code(asio::error::connection_refused));
    return;
  }
  // A SYN without ACK would be a simultaneous open, which a client towards a listening phone
  // never sees.
  if (!h.has(tcp_flag::syn) || !has_ack) return;

  irs_ = h.seq;
  rx_.start(h.seq + 1);
  snd_una_ = h.ack;
  if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  snd_mss_ = std::max<std::uint32_t>(1, std::min<std::uint32_t>(config_.mss, h.mss.value_or(ipv6_default_mss)));
  rcv_mss_ = std::min<std::uint32_t>(rcv_mss_, snd_mss_);
  // RFC 7323 2.2: scaling applies only when both sides offered it.
  if (h.window_scale) {
    snd_wscale_ = std::min(*h.window_scale, tcp_max_window_scale);
    rcv_wscale_ = our_wscale_;
  }
  sack_ok_ = config_.selective_ack && h.sack_permitted;
  // The window of a SYN is never scaled.
  snd_wnd_ = h.window;
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = h.seq;
  snd_wl2_ = h.ack;
  if (timing_) {
    rtt_ = rtt_after_sample(rtt_, now - timed_at_, config_.rto);
    timing_ = false;
  } else if (!rtt_.measured) {
    rtt_.rto = config_.rto.initial;
  }
  rto_at_.reset();
  retransmissions_ = 0;
  cc_.start(snd_mss_, config_.initial_cwnd_segments);
  state_ = TcpState::Established;
  ack_now_ = true;
}

bool TcpConnection::acceptable(std::uint32_t seq, std::uint32_t length) const {
  // RFC 793 3.3 acceptance test, against the space we actually have; a segment starting exactly
  // at rcv_nxt always passes so that a FIN is taken even when the buffer is full.
  const std::uint32_t next = rx_.next();
  if (seq == next) return true;
  const auto window = static_cast<std::uint32_t>(rx_.space());
  if (window == 0) return false;
  if (seq_in_range(seq, next, window)) return true;
  return length > 0 && seq_in_range(seq + length - 1, next, window);
}

bool TcpConnection::process_ack(const TcpHeader& h, std::size_t payload_size, TimePoint now) {
  const std::uint32_t ack = h.ack;
  if (seq_gt(ack, snd_max_)) {
    ack_now_ = true;
    return false;
  }
  bool window_changed = false;
  if (seq_lt(snd_wl1_, h.seq) || (snd_wl1_ == h.seq && seq_le(snd_wl2_, ack))) {
    const std::uint32_t window = window_from_field(h.window, snd_wscale_);
    window_changed = window != snd_wnd_;
    snd_wnd_ = window;
    max_snd_wnd_ = std::max(max_snd_wnd_, window);
    snd_wl1_ = h.seq;
    snd_wl2_ = ack;
    if (snd_wnd_ > 0) {
      persist_at_.reset();
      persist_interval_ = Duration::zero();
    }
  }
  if (seq_gt(ack, snd_una_)) {
    on_new_ack(ack, now);
  } else if (ack == snd_una_) {
    // RFC 5681 2: a duplicate ACK carries no data, does not move the window and comes while data
    // is outstanding. A zero window is the receiver stalling, not a loss.
    const bool duplicate = payload_size == 0 && !h.has(tcp_flag::fin) && !window_changed && snd_una_ != snd_max_ &&
                           snd_wnd_ > 0;
    if (duplicate && cc_.on_duplicate_ack(snd_una_, snd_max_)) {
      retransmit_one_ = true;
      timing_ = false;
    }
  }

  if (fin_acked_) {
    switch (state_) {
      case TcpState::FinWait1: state_ = TcpState::FinWait2; break;
      case TcpState::Closing:
        state_ = TcpState::TimeWait;
        close_at_ = now + config_.time_wait;
        break;
      case TcpState::LastAck:
        state_ = TcpState::Closed;
        rto_at_.reset();
        return false;
      default: break;
    }
  }
  return true;
}

void TcpConnection::on_new_ack(std::uint32_t ack, TimePoint now) {
  const std::uint32_t acked = seq_distance(snd_una_, ack);
  send_.consume(std::min<std::size_t>(acked, send_.size()));
  send_.rewind();
  if (fin_queued_ && seq_gt(ack, fin_seq_)) fin_acked_ = true;
  snd_una_ = ack;
  if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  retransmissions_ = 0;

  // Karn: only a segment sent once gives a sample. Progress of any kind ends the backoff, as in
  // Linux: on a lossy local link a doubled timeout would otherwise outlive the loss by seconds.
  if (timing_ && seq_ge(ack, timed_seq_)) {
    rtt_ = rtt_after_sample(rtt_, now - timed_at_, config_.rto);
    timing_ = false;
  } else {
    rtt_.rto = rto_for(rtt_, config_.rto);
  }

  // A partial acknowledgement during recovery: the next hole is lost too; resend it at once.
  if (cc_.on_new_ack(ack, acked)) retransmit_one_ = true;

  if (snd_una_ == snd_max_) rto_at_.reset();
  else rto_at_ = now + rtt_.rto;
}

void TcpConnection::process_payload(const TcpHeader& h, std::span<const std::uint8_t> payload, TimePoint now) {
  const bool receiving =
      (state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2) && !peer_fin_;
  const std::uint32_t fin_seq = h.seq + static_cast<std::uint32_t>(payload.size());
  bool fin = h.has(tcp_flag::fin) && receiving;

  Reassembly::Arrival arrival;
  if (receiving) arrival = rx_.insert(h.seq, payload);
  // What did not fit was dropped, and the FIN behind it must come again.
  if (arrival.cut) fin = false;

  if (arrival.accepted > 0) {
    rcv_mss_ = std::max<std::uint32_t>(rcv_mss_, static_cast<std::uint32_t>(std::min<std::size_t>(arrival.accepted, 0xFFFF)));
    // An out-of-order segment is answered with an immediate duplicate ACK of its own: the sender
    // counts them to find the loss, so segments that arrived together must not share one. A
    // repeat of bytes already waiting is answered too, but not counted: a sender without SACK
    // takes more duplicates than it has segments in flight for reordering, stops retransmitting
    // fast for the rest of the connection and waits out its backed-off timeout on every loss.
    if (arrival.out_of_order && arrival.repeated) ack_now_ = true;
    else if (arrival.out_of_order) ++duplicate_acks_due_;
    else acknowledge_in_order(arrival, h.has(tcp_flag::psh), now);
  } else if (!payload.empty()) {
    ack_now_ = true;
  }

  if (h.has(tcp_flag::fin) && !fin && peer_fin_) ack_now_ = true;
  if (fin) {
    if (fin_seq == rx_.next()) accept_fin(now);
    else if (seq_gt(fin_seq, rx_.next())) {
      ahead_fin_ = fin_seq;
      ack_now_ = true;
    } else {
      ack_now_ = true;
    }
  }
}

void TcpConnection::acknowledge_in_order(const Reassembly::Arrival& arrival, bool push, TimePoint now) {
  unacked_bytes_ += arrival.delivered;
  // Duplicates of the old acknowledgement still waiting would now announce a loss that is
  // repaired: one ACK that moves forward, at once, says more.
  if (duplicate_acks_due_ > 0) {
    duplicate_acks_due_ = 0;
    ack_now_ = true;
  }
  // RFC 5681 4.2: a segment that fills a gap is acknowledged at once.
  if (arrival.filled_gap) ack_now_ = true;
  if (ahead_fin_ && *ahead_fin_ == rx_.next() && !rx_.has_gaps()) {
    ahead_fin_.reset();
    accept_fin(now);
  }
  if (ack_at_once(arrival.accepted, rcv_mss_, push) ||
      unacked_bytes_ >= ack_threshold(arrival.accepted, rcv_mss_, rx_.capacity()))
    ack_now_ = true;
  else if (!delayed_ack_at_) delayed_ack_at_ = now + config_.delayed_ack;
}

void TcpConnection::accept_fin(TimePoint now) {
  if (peer_fin_) {
    ack_now_ = true;
    return;
  }
  rx_.take_fin();
  peer_fin_ = true;
  ahead_fin_.reset();
  ack_now_ = true;
  switch (state_) {
    case TcpState::Established: state_ = TcpState::CloseWait; break;
    case TcpState::FinWait1:
      // Both FINs crossed: ours still needs its ACK.
      state_ = fin_acked_ ? TcpState::TimeWait : TcpState::Closing;
      break;
    case TcpState::FinWait2: state_ = TcpState::TimeWait; break;
    default: break;
  }
  if (state_ == TcpState::TimeWait) {
    rto_at_.reset();
    close_at_ = now + config_.time_wait;
  }
}

// ---- timers ----

void TcpConnection::on_timer(TimePoint now) {
  if (rto_at_ && now >= *rto_at_) {
    rto_at_.reset();
    on_retransmit_timeout(now);
  }
  if (persist_at_ && now >= *persist_at_) {
    persist_at_.reset();
    probe_pending_ = true;
  }
  if (delayed_ack_at_ && now >= *delayed_ack_at_) {
    delayed_ack_at_.reset();
    ack_now_ = true;
  }
  if (close_at_ && now >= *close_at_) {
    close_at_.reset();
    state_ = TcpState::Closed;
  }
}

void TcpConnection::on_retransmit_timeout(TimePoint) {
  if (state_ == TcpState::Closed) return;
  ++retransmissions_;
  if (retransmissions_ > config_.max_retransmissions) {
    fail(make_error_code(asio::error::timed_out));
    return;
  }
  // RFC 6298 5.5.
  rtt_.rto = rto_after_backoff(rtt_.rto, config_.rto.max);
  timing_ = false;
  if (state_ == TcpState::SynSent) {
    syn_pending_ = true;
    return;
  }
  if (snd_una_ == snd_max_) return;
  // RFC 5681 3.1 (4): after a timeout, slow start from one segment, resending from the first
  // unacknowledged byte.
  cc_.on_timeout(snd_una_, snd_max_, retransmissions_ == 1);
  retransmit_one_ = false;
  snd_nxt_ = snd_una_;
}

std::optional<TimePoint> TcpConnection::next_deadline() const {
  std::optional<TimePoint> earliest;
  for (const auto& t : {rto_at_, persist_at_, delayed_ack_at_, close_at_}) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

// ---- application side ----

std::size_t TcpConnection::write(std::span<const std::uint8_t> bytes) {
  if (!can_write()) return 0;
  return send_.push(bytes);
}

std::size_t TcpConnection::read(std::span<std::uint8_t> out) {
  const std::uint32_t next = rx_.next();
  const std::size_t advertised = seq_gt(advertised_edge_, next) ? seq_distance(next, advertised_edge_) : 0;
  const std::size_t n = rx_.read(out);
  if (n == 0 || !established() || peer_fin_) return n;
  const std::size_t available = static_cast<std::size_t>(window_field()) << rcv_wscale_;
  if (window_update_worth_sending(advertised, available, rcv_mss_, rx_.capacity())) ack_now_ = true;
  return n;
}

void TcpConnection::shutdown_send() {
  if (fin_queued_) return;
  if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
  else if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
  else return;
  fin_queued_ = true;
  fin_seq_ = data_end();
}

void TcpConnection::abort() {
  if (state_ == TcpState::Closed) return;
  if (state_ != TcpState::SynSent && state_ != TcpState::TimeWait) {
    rst_pending_ = true;
    rst_seq_ = snd_nxt_;
    rst_ack_ = rx_.next();
    rst_with_ack_ = true;
  }
  fail(make_error_code(asio::error::connection_aborted));
}

// ---- leaving segments ----

std::uint16_t TcpConnection::window_field() const { return window_field_for(rx_.space(), rcv_wscale_); }

void TcpConnection::emit(SegmentSink& sink, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> head,
                         std::span<const std::uint8_t> tail) {
  TcpHeader h;
  h.source_port = local_port_;
  h.destination_port = remote_port_;
  h.seq = seq;
  h.flags = flags;
  if (flags & tcp_flag::syn) {
    h.mss = config_.mss;
    h.window_scale = our_wscale_;
    h.sack_permitted = config_.selective_ack;
    // RFC 7323 2.2: the window of a SYN is not scaled.
    h.window = static_cast<std::uint16_t>(std::min<std::size_t>(rx_.space(), 0xFFFF));
  } else {
    h.window = window_field();
  }
  if (flags & tcp_flag::ack) {
    h.ack = rx_.next();
    ack_now_ = false;
    delayed_ack_at_.reset();
    unacked_bytes_ = 0;
    advertised_edge_ = h.ack + (static_cast<std::uint32_t>(h.window) << rcv_wscale_);
    // Only on segments without data: their header may not grow past what the MSS leaves room for.
    if (sack_ok_ && head.empty() && tail.empty() && !(flags & tcp_flag::syn)) {
      h.sack_count = static_cast<std::uint8_t>(rx_.sack_blocks(h.sack));
    }
  }
  sink.emit(h, head, tail);
}

void TcpConnection::arm_rto(TimePoint now) {
  if (!rto_at_) rto_at_ = now + rtt_.rto;
}

void TcpConnection::poll_output(TimePoint now, SegmentSink& sink) {
  if (rst_pending_) {
    if (sink.full()) return;
    rst_pending_ = false;
    TcpHeader h;
    h.source_port = local_port_;
    h.destination_port = remote_port_;
    h.seq = rst_seq_;
    h.ack = rst_with_ack_ ? rst_ack_ : 0;
    h.flags = static_cast<std::uint8_t>(tcp_flag::rst | (rst_with_ack_ ? tcp_flag::ack : 0));
    sink.emit(h, {}, {});
    if (state_ != TcpState::SynSent || !syn_pending_) return;
  }
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynSent) {
    if (!syn_pending_ || sink.full()) return;
    syn_pending_ = false;
    if (retransmissions_ == 0) {
      timing_ = true;
      timed_seq_ = iss_ + 1;
      timed_at_ = now;
    }
    emit(sink, tcp_flag::syn, iss_);
    snd_nxt_ = iss_ + 1;
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    arm_rto(now);
    return;
  }

  if (retransmit_one_ && !sink.full()) {
    retransmit_one_ = false;
    const std::size_t length = std::min<std::size_t>(snd_mss_, send_.size());
    const bool fin = fin_queued_ && snd_una_ + length == fin_seq_ && seq_lt(fin_seq_, snd_max_);
    if (length > 0 || fin) emit_data(now, sink, snd_una_, length, fin);
    rto_at_ = now + rtt_.rto;
  }
  send_new_data(now, sink);
  if (probe_pending_ && !sink.full()) {
    // A zero-window probe in Linux's manner: an old sequence number makes the peer answer with
    // its current window.
    probe_pending_ = false;
    emit(sink, tcp_flag::ack, snd_una_ - 1);
  }
  if (ack_now_ && duplicate_acks_due_ == 0 && !sink.full()) emit(sink, tcp_flag::ack, snd_nxt_);
  // Each out-of-order arrival gets its own pure ACK; segments with data do not count as
  // duplicates at the sender.
  while (duplicate_acks_due_ > 0 && !sink.full()) {
    --duplicate_acks_due_;
    emit(sink, tcp_flag::ack, snd_nxt_);
  }
}

void TcpConnection::send_new_data(TimePoint now, SegmentSink& sink) {
  while (!sink.full()) {
    const std::uint32_t end = data_end();
    const std::uint32_t unsent = seq_lt(snd_nxt_, end) ? seq_distance(snd_nxt_, end) : 0;
    const bool fin_unsent = fin_queued_ && seq_le(snd_nxt_, fin_seq_);
    if (unsent == 0 && !fin_unsent) return;

    const std::uint32_t in_flight = seq_distance(snd_una_, snd_nxt_);
    const std::uint32_t allowed = sendable_bytes(in_flight, snd_wnd_, cc_.cwnd());
    std::uint32_t length = std::min({unsent, snd_mss_, allowed});
    if (unsent > 0 && length == 0) {
      // Window-limited. With nothing in flight no ACK will come to reopen it: probe later.
      if (snd_wnd_ == 0 && in_flight == 0 && !persist_at_) {
        persist_interval_ = persist_interval_ == Duration::zero() ? rtt_.rto
                                                                  : rto_after_backoff(persist_interval_, config_.rto.max);
        persist_at_ = now + persist_interval_;
      }
      return;
    }
    // RFC 1122 4.2.3.4 sender side of silly window avoidance: a short segment only when it is
    // all we have, or nothing is in flight to bring a larger window.
    if (length < unsent && length < snd_mss_ && in_flight > 0 && length < max_snd_wnd_ / 2) return;

    const bool fin = fin_queued_ && snd_nxt_ + length == fin_seq_;
    if (length == 0 && !fin) return;
    if (!timing_ && snd_nxt_ == snd_max_) {
      timing_ = true;
      timed_seq_ = snd_nxt_ + length + (fin ? 1 : 0);
      timed_at_ = now;
    }
    const std::uint32_t seq = snd_nxt_;
    snd_nxt_ += length + (fin ? 1 : 0);
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    emit_data(now, sink, seq, length, fin);
    arm_rto(now);
  }
}

void TcpConnection::emit_data(TimePoint, SegmentSink& sink, std::uint32_t seq, std::size_t length, bool fin) {
  const std::size_t offset = seq_distance(snd_una_, seq);
  auto [head, tail] = send_.peek(offset, length);
  std::uint8_t flags = tcp_flag::ack;
  // PSH on the last byte we have: the peer's reader need not wait for more.
  if (length > 0 && seq + length == data_end()) flags |= tcp_flag::psh;
  if (fin) flags |= tcp_flag::fin;
  emit(sink, flags, seq, head, tail);
}

}  // namespace tethra::tunnel
