#pragma once
// The arithmetic of TCP's timers and windows, each rule in one small function.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tethra::tunnel {

using Duration = std::chrono::steady_clock::duration;

// RFC 6298 retransmission timeout, with Linux's 200 ms floor instead of the RFC's 1 s: the tunnel
// is a local link, and a one-second stall on every lost tail segment would dominate transfers.
struct RtoLimits {
  Duration initial = std::chrono::seconds(1);
  Duration min = std::chrono::milliseconds(200);
  Duration max = std::chrono::seconds(60);
  Duration granularity = std::chrono::milliseconds(1);
};

struct RttEstimate {
  Duration srtt{0};
  Duration rttvar{0};
  Duration rto = std::chrono::seconds(1);
  bool measured = false;
};

// The timeout the estimate calls for, before any backoff: srtt + 4 rttvar, within the limits;
// the initial timeout before the first sample.
Duration rto_for(const RttEstimate& estimate, const RtoLimits& limits = {});

// Folds one round-trip sample into the estimate (RFC 6298 2.2 and 2.3) and recomputes the timeout.
RttEstimate rtt_after_sample(RttEstimate estimate, Duration sample, const RtoLimits& limits = {});

// RFC 6298 5.5: each expiry doubles the timeout, up to the maximum.
constexpr Duration rto_after_backoff(Duration rto, Duration max) { return std::min(rto * 2, max); }

// The window scale we announce: the smallest shift that lets the 16-bit field express the buffer.
constexpr std::uint8_t window_scale_for(std::size_t buffer) {
  std::uint8_t shift = 0;
  while (shift < 14 && (buffer >> shift) > 0xFFFF) ++shift;
  return shift;
}

// The 16-bit window field for this much free receive space. Rounds down, so the peer never
// believes in space we do not have.
constexpr std::uint16_t window_field_for(std::size_t free_space, std::uint8_t shift) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(free_space >> shift, 0xFFFF));
}

// The peer's window in bytes from its 16-bit field and its announced scale.
constexpr std::uint32_t window_from_field(std::uint16_t field, std::uint8_t shift) {
  return static_cast<std::uint32_t>(field) << shift;
}

// How many new bytes may leave now: the smaller of the peer's window and the congestion window,
// less what is already in flight.
constexpr std::uint32_t sendable_bytes(std::uint32_t in_flight, std::uint32_t peer_window, std::uint32_t cwnd) {
  const std::uint32_t limit = std::min(peer_window, cwnd);
  return limit > in_flight ? limit - in_flight : 0;
}

// RFC 5681 3.1: slow start grows by the bytes acknowledged (at most one segment per ACK, RFC 3465
// with L = 2 for delayed ACKs); congestion avoidance by about one segment per round trip.
constexpr std::uint32_t cwnd_after_ack(std::uint32_t cwnd, std::uint32_t ssthresh, std::uint32_t acked,
                                       std::uint32_t mss) {
  if (cwnd < ssthresh) return cwnd + std::min(acked, 2 * mss);
  return cwnd + std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(mss) * mss / cwnd));
}

// RFC 5681 (4): after a loss, half of what was in flight, but never below two segments.
constexpr std::uint32_t ssthresh_after_loss(std::uint32_t in_flight, std::uint32_t mss) {
  return std::max(in_flight / 2, 2 * mss);
}

// How many in-order bytes may wait for an ACK before one goes out at once (later ones wait for the
// delayed-ACK timer). RFC 1122 4.2.3.2 asks for at least every second full-sized segment. While
// data streams in at the full segment size we take four, as long as that stays within a quarter
// of the buffer: each ACK costs the carrier a record and the peer a packet to process, and the
// peer's window is large enough not to run dry in between (its congestion window grows by the
// bytes acknowledged, not by the number of ACKs).
constexpr std::size_t ack_threshold(std::size_t segment, std::size_t mss, std::size_t buffer) {
  const std::size_t every_second = 2 * mss;
  if (segment < mss) return every_second;
  return std::max(every_second, std::min(4 * mss, buffer / 4));
}

// Whether an in-order segment is acknowledged at once instead of after the delayed-ACK timer. A
// short segment marked PSH ends one of the sender's writes, and a sender that runs Nagle's
// algorithm (RFC 896, RFC 9293 3.7.4) holds its next short write until that one is acknowledged:
// delaying the ACK then stalls an answer written in two parts for the whole timer, since the
// receiver waits for the answer and has nothing to piggyback the ACK on. RFC 1122 4.2.3.2 leaves
// the delay to the receiver; Linux's quick-ACK mode answers such exchanges at once for the same
// reason. Full-sized segments keep the delayed ACK, which is where a stream saves its ACKs.
constexpr bool ack_at_once(std::size_t segment, std::size_t mss, bool push) { return push && segment < mss; }

// Whether a read that freed space deserves a segment of its own to announce it. Only once the
// window the peer still has left is down to half the buffer: until then it keeps sending, and the
// ACKs its data earns carry the grown window anyway (as Linux's receiver does). An update for
// every segment read would cost the peer one more packet to process per data packet. The growth
// must also be worth a segment or half the buffer (RFC 1122 4.2.3.3, receiver side of silly window
// avoidance).
constexpr bool window_update_worth_sending(std::size_t advertised, std::size_t available, std::size_t mss,
                                           std::size_t buffer) {
  if (available <= advertised) return false;
  if (advertised > buffer / 2) return false;
  return available - advertised >= std::min(buffer / 2, mss);
}

}  // namespace tethra::tunnel
