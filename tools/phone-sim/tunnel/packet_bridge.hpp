#pragma once
// Moves IP packets between the host's stream and the TUN device, with faults injected on the way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tunnel/channel.hpp"

namespace phone_sim::tunnel {

class PhoneNetwork;

// Each a fraction of packets in [0, 1], drawn from a generator seeded with `seed`, so a failing
// run can be replayed.
struct DirectionFaults {
  double drop = 0;
  double duplicate = 0;
  // A reordered packet is held back and sent after the next one (or after a short delay when no
  // next one comes).
  double reorder = 0;
};

struct BridgeFaults {
  DirectionFaults to_phone;
  DirectionFaults to_host;
  std::uint64_t seed = 1;
  // Stalls the phone's network after this many packets from the host; 0 never.
  std::uint64_t stall_after_packets = 0;
};

struct DirectionStats {
  std::uint64_t packets = 0;  // packets offered to this direction
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;  // the largest packet, to check segment sizes against the MTU
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t stalled = 0;  // discarded while the network was stalled
};

struct BridgeReport {
  DirectionStats to_phone;
  DirectionStats to_host;
  std::string end;  // why the bridge stopped: "host closed", "stopped", or a failure
};

// The length of the IP packet at the start of bytes, from its own header (IPv6: payload length
// plus the 40-byte header; IPv4: total length); 0 when more bytes are needed; nullopt when the
// bytes cannot start an IP packet.
std::optional<std::size_t> ip_packet_length(std::span<const std::uint8_t> bytes);

// Decides the fate of each packet of one direction.
class FaultInjector {
 public:
  FaultInjector(const DirectionFaults& faults, std::uint64_t seed) : faults_(faults), random_(seed) {}

  // Appends to out the packets to send now, in order.
  void offer(std::span<const std::uint8_t> packet, bool stalled, std::vector<std::vector<std::uint8_t>>& out);
  // The held-back packet, if its time has come (or `force`).
  void flush(std::uint64_t now_ms, bool force, std::vector<std::vector<std::uint8_t>>& out);
  std::optional<std::uint64_t> flush_deadline_ms() const;
  void set_now(std::uint64_t now_ms) { now_ms_ = now_ms; }
  // No fault configured and nothing held back: every packet goes through as it is, so the caller
  // may move it without offer() and only count it.
  bool transparent() const {
    return faults_.drop <= 0 && faults_.duplicate <= 0 && faults_.reorder <= 0 && !held_;
  }
  void count(std::size_t packet_size);
  const DirectionStats& stats() const { return stats_; }

 private:
  bool chance(double fraction);

  DirectionFaults faults_;
  std::mt19937_64 random_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::uint64_t held_since_ms_ = 0;
  std::uint64_t now_ms_ = 0;
  DirectionStats stats_;
};

// Runs until the host closes its stream, the network asks the bridge to stop, or I/O fails.
// The channel is switched to non-blocking mode.
BridgeReport run_packet_bridge(Channel& host, PhoneNetwork& network, const BridgeFaults& faults);

}  // namespace phone_sim::tunnel
