/*
 * Keeps a smoothed round-trip time and its deviation, and derives the retransmission timeout from
 * both.
 */
#include "tethra/tunnel/tcp_control.hpp"

namespace tethra::tunnel {

RttEstimate rtt_after_sample(RttEstimate e, Duration sample, const RtoLimits& limits) {
  if (sample < Duration::zero()) sample = Duration::zero();
  if (!e.measured) {
    e.srtt = sample;
    e.rttvar = sample / 2;
    e.measured = true;
  } else {
    // Measured against the old srtt, so this must precede its update.
    const Duration delta = e.srtt > sample ? e.srtt - sample : sample - e.srtt;
    e.rttvar = (3 * e.rttvar + delta) / 4;
    e.srtt = (7 * e.srtt + sample) / 8;
  }
  e.rto = rto_for(e, limits);
  return e;
}

Duration rto_for(const RttEstimate& e, const RtoLimits& limits) {
  if (!e.measured) return limits.initial;
  // Granularity keeps a margin above srtt once steady samples have shrunk rttvar.
  return std::clamp(e.srtt + std::max(limits.granularity, 4 * e.rttvar), limits.min, limits.max);
}

}  // namespace tethra::tunnel
