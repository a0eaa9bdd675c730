// Drives one TCP connection with arbitrary segments, application calls and clock steps, and the
// packet codecs and the carrier framer with arbitrary bytes; traps when the connection or the
// framer breaks one of its invariants.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tethra/tunnel/ipv6.hpp"
#include "tethra/tunnel/packet_framer.hpp"
#include "tethra/tunnel/tcp_connection.hpp"
#include "tethra/tunnel/tcp_seq.hpp"

namespace {

using namespace tethra::tunnel;

// Hands out the fuzz data front to back. Reading past the end gives zeros instead of failing, so a
// short input still decides every later draw.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  bool empty() const { return bytes_.empty(); }
  std::uint8_t u8() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (static_cast<std::uint32_t>(u16()) << 16) | u16(); }
  // Clamps the length to what is left, so a drawn length of 2000 with 10 bytes remaining gives a
  // view of 10. The view points into the fuzz data; nothing is copied.
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size());
    auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A new sink is made for every poll, so its limit of 64 segments counts per poll and not over the
// whole run.
class CheckingSink final : public SegmentSink {
 public:
  explicit CheckingSink(std::size_t mss) : mss_(mss) {}
  bool full() const override { return emitted_ >= 64; }
  void emit(const TcpHeader& h, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) override {
    ++emitted_;
    // The payload comes in two pieces, and the segment limit holds for their sum, not for each
    // piece alone.
    check(head.size() + tail.size() <= mss_);
    check(!(h.has(tcp_flag::syn) && h.has(tcp_flag::rst)));
    // SACK blocks only on pure ACKs, each a piece past what is acknowledged, and the header they
    // make decodes to itself.
    check(h.sack_count == 0 || (head.empty() && tail.empty() && h.has(tcp_flag::ack)));
    // Sequence numbers wrap at 2^32, so these go through the seq helpers; plain < would misjudge a
    // block that spans the wrap.
    for (const SackBlock& b : h.sack_blocks()) check(seq_lt(b.left, b.right) && seq_gt(b.left, h.ack));
    const std::size_t size = tcp_header_size(h);
    check(size <= tcp_max_header_size);
    std::vector<std::uint8_t> bytes(size);
    encode_tcp_header(h, bytes);
    auto decoded = decode_tcp_header(bytes);
    check(decoded && decoded->header == h);
  }

 private:
  std::size_t mss_;
  std::size_t emitted_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  TcpConfig config;
  // Runs from 1 to 1021 and is never zero, whatever byte is drawn.
  config.mss = static_cast<std::uint16_t>(1 + in.u8() * 4);
  config.receive_buffer = 4096;
  config.send_buffer = 8192;
  TcpConnection tcp(config, 50000, 80, in.u32());
  // Starting an hour after the epoch keeps the deadline check at the end of the loop, which
  // subtracts an hour, from going below the epoch.
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::vector<std::uint8_t> scratch(4096);
  PacketFramer framer(0, 1);
  // Set once the framer reports an error; from then on the carrier step does nothing for the rest
  // of the run.
  bool framing_lost = false;

  // Runs after opening and after every step, so a broken invariant traps right behind the step
  // that caused it.
  auto poll = [&] {
    CheckingSink sink(config.mss);
    tcp.poll_output(now, sink);
    check(seq_le(tcp.snd_una(), tcp.snd_nxt()));
    check(tcp.readable() <= config.receive_buffer);
  };

  tcp.open(now);
  poll();
  // An even byte skips the SYN-ACK, so the steps below also meet a connection whose handshake was
  // never answered here.
  if (in.u8() & 1) {
    TcpHeader syn_ack;
    syn_ack.source_port = 80;
    syn_ack.destination_port = 50000;
    syn_ack.seq = in.u32();
    // Read after the poll above, so it acknowledges everything the connection has sent up to then.
    syn_ack.ack = tcp.snd_nxt();
    syn_ack.flags = tcp_flag::syn | tcp_flag::ack;
    syn_ack.window = in.u16();
    if (std::uint8_t m = in.u8()) syn_ack.mss = static_cast<std::uint16_t>(m * 8);
    // The high bit decides whether the option is present and the low five bits give 0 to 31, so
    // shifts above TCP's limit of 14 occur too: 0x8F gives 15.
    if (std::uint8_t s = in.u8(); s & 0x80) syn_ack.window_scale = static_cast<std::uint8_t>(s & 0x1F);
    syn_ack.sack_permitted = (in.u8() & 1) != 0;
    tcp.on_segment(syn_ack, {}, now);
    poll();
  }

  while (!in.empty()) {
    switch (in.u8() % 8) {
      case 0: {
        // A segment near the connection's own numbers, where the interesting cases are.
        TcpHeader h;
        h.source_port = 80;
        h.destination_port = 50000;
        h.flags = in.u8();
        // The 16-bit draw is sign-extended and added modulo 2^32: 0xFFFF becomes -1 and lands one
        // before rcv_nxt. The offsets reach from -32768 to 32767, on both sides of the expected
        // number.
        h.seq = tcp.rcv_nxt() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
        h.ack = tcp.snd_una() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
        h.window = in.u16();
        auto payload = in.take(in.u16() % 2048);
        tcp.on_segment(h, payload, now);
        break;
      }
      case 1: {
        // Raw bytes through the same codecs the packet loop uses.
        auto raw = in.take(in.u16() % 2048);
        (void)next_packet_length(raw);
        (void)decode_ipv6_header(raw);
        auto decoded = decode_tcp_header(raw);
        // The payload is whatever follows the header. subspan needs header_length to be no greater
        // than raw.size(), so this leans on the decoder never reporting more than it was given.
        if (decoded) tcp.on_segment(decoded->header, raw.subspan(decoded->header_length), now);
        break;
      }
      case 2: {
        std::vector<std::uint8_t> bytes(in.u16() % 10000, 0x5A);
        // Up to 9999 bytes are offered to a send buffer of 8192, so a partial write is a normal
        // result; only taking more than offered is an error.
        check(tcp.write(bytes) <= bytes.size());
        break;
      }
      case 3: {
        const std::size_t before = tcp.readable();
        const std::size_t n = tcp.read(std::span(scratch).first(in.u16() % scratch.size()));
        check(n <= before);
        break;
      }
      case 4:
        // The clock only moves forward, by at most 65.535 seconds a step.
        now += std::chrono::milliseconds(in.u16());
        tcp.on_timer(now);
        break;
      case 5: tcp.shutdown_send(); break;
      case 6:
        // Needs a second byte of zero, so that most uniformly drawn inputs do not end the
        // connection early. Input that has run out also reads as zero and aborts.
        if (in.u8() == 0) tcp.abort();
        break;
      case 7: {
        // A piece of carrier stream; every packet the framer cuts is one its header delimits.
        if (framing_lost) break;
        auto piece = in.take(in.u16() % 2048);
        auto space = framer.space();
        check(!space.empty());
        // The bytes go straight into the framer's own buffer, and commit then tells it how many.
        // What does not fit in the space is dropped.
        const std::size_t n = std::min(space.size(), piece.size());
        std::copy_n(piece.begin(), n, space.begin());
        framer.commit(n);
        // Takes out every whole packet before more bytes are added. next() has three outcomes: an
        // error, no packet yet, or a packet.
        for (;;) {
          auto packet = framer.next();
          if (!packet) {
            framing_lost = true;
            break;
          }
          if (!*packet) break;
          auto length = next_packet_length(**packet);
          check(length && *length && **length == (*packet)->size());
        }
        break;
      }
      default: break;
    }
    poll();
    // A deadline may already have passed, but not by more than an hour.
    if (auto deadline = tcp.next_deadline()) check(*deadline >= now - std::chrono::hours(1));
  }
  return 0;
}
