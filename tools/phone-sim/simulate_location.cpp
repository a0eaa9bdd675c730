// The location service of an older phone, "com.apple.dt.simulatelocation": plain messages, never
// an answer. A message is a big-endian 32-bit kind, 0 (set: then the latitude and the longitude,
// each a big-endian 32-bit length and that many bytes of text) or 1 (clear). Each one is recorded
// as it arrives, with its arrival time on the monotonic clock (the clock that the tests' own
// steady clock reads), so that a test can check what came and when:
//   {"event": "simulate_location", "kind": "set" | "clear" | N, "latitude", "longitude",
//    "bytes": "<base64>", "at_ms": <monotonic milliseconds>}
// and the end of the connection as {"event": "simulate_location_end", "clean": bool} (false when
// it ended inside a message).
// The service's scenario object takes "close_after": N, hanging up after N messages.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "sim.hpp"

namespace phone_sim {
namespace {

// A text longer than this is no coordinate; the phone would not wait for it either.
constexpr std::uint32_t longest_text = 4096;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool read_u32(Stream& stream, std::uint32_t& value, std::string& bytes) {
  unsigned char raw[4];
  if (!stream.read_exact(raw, sizeof raw)) return false;
  bytes.append(reinterpret_cast<char*>(raw), sizeof raw);
  std::uint32_t big;
  std::memcpy(&big, raw, sizeof big);
  value = ntohl(big);
  return true;
}

bool read_text(Stream& stream, std::string& text, std::string& bytes) {
  std::uint32_t length = 0;
  if (!read_u32(stream, length, bytes) || length > longest_text) return false;
  text.resize(length);
  if (length > 0 && !stream.read_exact(text.data(), length)) return false;
  bytes += text;
  return true;
}

void serve(ServiceContext& context) {
  const std::int64_t close_after = context.config().raw.value("close_after", std::int64_t{-1});
  Stream& stream = context.stream();
  for (std::int64_t count = 0;; ++count) {
    if (close_after >= 0 && count >= close_after) {
      context.record({{"event", "simulate_location_end"}, {"clean", true}, {"fault", "close"}});
      ::shutdown(stream.fd(), SHUT_RDWR);
      return;
    }
    std::string bytes;
    std::uint32_t kind = 0;
    if (!read_u32(stream, kind, bytes)) {
      context.record({{"event", "simulate_location_end"}, {"clean", bytes.empty()}});
      return;
    }
    const double at = now_ms();
    Json entry = {{"event", "simulate_location"}};
    if (kind == 0) {
      std::string latitude, longitude;
      if (!read_text(stream, latitude, bytes) || !read_text(stream, longitude, bytes)) {
        context.record({{"event", "simulate_location_end"}, {"clean", false}, {"partial", base64_encode(bytes)}});
        return;
      }
      entry["kind"] = "set";
      entry["latitude"] = latitude;
      entry["longitude"] = longitude;
    } else if (kind == 1) {
      entry["kind"] = "clear";
    } else {
      entry["kind"] = kind;
    }
    entry["bytes"] = base64_encode(bytes);
    entry["at_ms"] = at;
    context.sim().log("simulatelocation <- " + entry.dump());
    context.record(std::move(entry));
  }
}

const ServiceRegistration registration("com.apple.dt.simulatelocation", serve);

}  // namespace
}  // namespace phone_sim
