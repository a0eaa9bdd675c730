// The packet loop over an in-memory carrier, against a scripted phone side that builds and reads
// raw packets. These tests check the loop's plumbing (framing, checksums, routing, lifetimes);
// that our TCP interoperates with a real one is shown end to end against the kernel's.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tethra/services/core_device_proxy.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/tunnel/ipv6.hpp"
#include "tethra/tunnel/stack.hpp"
#include "tethra/tunnel/tcp_segment.hpp"

namespace tethra::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// The stack under test owns the host address, and the phone address is the peer it connects to.
// Phone::build sends from phone to host unless told otherwise, which is the direction the stack
// accepts.
const auto host_address = asio::ip::make_address("fd00::2");
const auto phone_address = asio::ip::make_address("fd00::1");

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One packet as the phone read it. A wrong checksum is recorded rather than thrown, so a test can
// assert on it.
struct Packet {
  Ipv6Header ip;
  TcpHeader tcp;
  Bytes payload;
  bool checksum_ok = false;
};

// The phone's side of the carrier: reads whole packets and writes hand-built ones.
class Phone {
 public:
  explicit Phone(ByteStream& carrier) : carrier_(carrier) {}

  // Takes one packet off the front of pending_, reading from the carrier until a whole one is
  // there. A read can end in the middle of a packet or hold several, so the surplus stays in
  // pending_ for the next call. Throws when the carrier fails or ends, which ends the scenario.
  asio::awaitable<Packet> next() {
    for (;;) {
      auto length = next_packet_length(pending_);
      if (!length) throw std::runtime_error("stack wrote something that is not an IP packet");
      // Two layers are unwrapped here: the outer one is an error, the inner one is empty while
      // there are too few bytes to tell the length. Both an unknown length and an incomplete
      // packet fall through to another read.
      if (*length && pending_.size() >= **length) {
        Bytes raw(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(**length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(**length));
        co_return parse(raw);
      }
      std::array<std::uint8_t, 4096> chunk{};
      auto n = co_await carrier_.read_some(chunk);
      if (!n) throw std::system_error(n.error());
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // The next packet that is not a bare ACK.
  asio::awaitable<Packet> next_interesting() {
    for (;;) {
      Packet p = co_await next();
      // The flags are compared for equality, so an ACK combined with FIN or SYN gets through, and
      // so does a plain ACK that carries data.
      if (!p.payload.empty() || p.tcp.flags != tcp_flag::ack) co_return p;
    }
  }

  // Encodes the header, appends the payload, then computes the checksum over the finished segment
  // and patches it in. Any change made to the bytes afterwards leaves the checksum wrong, which
  // the corrupt-packet test relies on. Header and payload together must fit the 16-bit length
  // field of IPv6.
  static Bytes build(TcpHeader h, const Bytes& payload, const asio::ip::address& from = phone_address,
                     const asio::ip::address& to = host_address) {
    Bytes segment(tcp_header_size(h));
    // The checksum is defined over a segment whose checksum field is zero, so a value left in h
    // would spoil the result.
    h.checksum = 0;
    encode_tcp_header(h, segment);
    segment.insert(segment.end(), payload.begin(), payload.end());
    const auto src = from.to_v6().to_bytes();
    const auto dst = to.to_v6().to_bytes();
    const std::uint16_t checksum = tcp_checksum(src, dst, segment);
    // The checksum sits in bytes 16 and 17 of the TCP header, high byte first.
    segment[16] = static_cast<std::uint8_t>(checksum >> 8);
    segment[17] = static_cast<std::uint8_t>(checksum);
    Ipv6Header ip;
    // IPv6 counts only what follows its own header, so this is the TCP header plus the payload,
    // without the 40 bytes in front.
    ip.payload_length = static_cast<std::uint16_t>(segment.size());
    ip.next_header = ip_protocol_tcp;
    ip.source = src;
    ip.destination = dst;
    Bytes packet(ipv6_header_size);
    encode_ipv6_header(ip, std::span<std::uint8_t, ipv6_header_size>(packet.data(), ipv6_header_size));
    packet.insert(packet.end(), segment.begin(), segment.end());
    return packet;
  }

  asio::awaitable<void> send_raw(const Bytes& bytes) {
    auto written = co_await carrier_.write_all(bytes);
    if (!written) throw std::system_error(written.error());
  }

  asio::awaitable<void> send(const TcpHeader& h, const Bytes& payload = {}) { co_await send_raw(build(h, payload)); }

  // Answers a SYN as a listening socket would.
  static TcpHeader syn_ack_for(const Packet& syn, std::uint32_t iss = 7000) {
    TcpHeader h;
    h.source_port = syn.tcp.destination_port;
    h.destination_port = syn.tcp.source_port;
    h.seq = iss;
    // A SYN takes one sequence number, so it is acknowledged with seq + 1. For the same reason the
    // phone's first data byte after the default iss of 7000 is number 7001.
    h.ack = syn.tcp.seq + 1;
    h.flags = tcp_flag::syn | tcp_flag::ack;
    h.window = 0xFFFF;
    h.mss = 1220;
    // After the handshake the phone's window field counts in units of 2^7 = 128 bytes, so the 1000
    // that reply_to sets stands for 128000 bytes.
    h.window_scale = 7;
    return h;
  }

  // Only the ports are taken from p, swapped, so any packet the stack sent on the connection will
  // do, including its SYN. The caller keeps track of seq and ack itself.
  static TcpHeader reply_to(const Packet& p, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
    TcpHeader h;
    h.source_port = p.tcp.destination_port;
    h.destination_port = p.tcp.source_port;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 1000;
    return h;
  }

 private:
  static Packet parse(const Bytes& raw) {
    Packet p;
    auto ip = decode_ipv6_header(raw);
    if (!ip) throw std::runtime_error("stack wrote a packet that is not IPv6");
    p.ip = *ip;
    auto segment = std::span<const std::uint8_t>(raw).subspan(ipv6_header_size);
    // Summing a segment with its checksum field included gives zero when the checksum is right, so
    // the field need not be cleared first.
    p.checksum_ok = tcp_checksum(ip->source, ip->destination, segment) == 0;
    auto tcp = decode_tcp_header(segment);
    if (!tcp) throw std::runtime_error("stack wrote a malformed TCP header");
    p.tcp = tcp->header;
    // The header length varies with the options, as in a SYN that carries an MSS, so the payload
    // starts where the decoded length says and not at byte 20.
    p.payload.assign(segment.begin() + static_cast<std::ptrdiff_t>(tcp->header_length), segment.end());
    return p;
  }

  ByteStream& carrier_;
  Bytes pending_;
};

// Fixture that gives the first end of an in-memory pair to the stack and keeps the second for the
// scripted phone. Everything runs on one io_context, which advances only inside run and settle, so
// nothing is sent or received between those calls.
class TunnelStack : public ::testing::Test {
 protected:
  TunnelStack() : pair(make_memory_pair(io.get_executor())), phone(*pair.second) {}

  // Can be called once per test, because it moves the first end of the pair into the stack. The
  // segment size is overwritten whatever the caller set: 1220 is a 1280-byte packet less 40 bytes
  // of IPv6 and 20 of TCP header.
  void start(StackOptions options = {}) {
    options.max_segment_payload = 1220;
    stack = create_stack(std::move(pair.first), host_address, phone_address, options);
    stack->start(io.get_executor());
  }

  // Runs one scripted scenario; the stack's own loops keep running in the background, so the
  // scenario's end stops the context.
  template <typename T>
  T run(asio::awaitable<T> scenario) {
    std::optional<T> result;
    std::exception_ptr failure;
    // The value counts only when no exception came with it. Since the result is stored as a T, a
    // scenario cannot return void, which is why those with nothing to report return a bool.
    asio::co_spawn(io, std::move(scenario), [&](std::exception_ptr e, T value) {
      if (e) failure = e;
      else result.emplace(std::move(value));
      io.stop();
    });
    // An earlier run or settle may have left the context stopped, and run_for would then return at
    // once without doing any work.
    io.restart();
    // A scenario that waits for a packet that never comes ends here after ten seconds and is
    // reported as unfinished, instead of hanging the test program.
    io.run_for(10s);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("scenario did not finish");
    return std::move(*result);
  }

  // Lets the loops work off what is queued.
  void settle(std::chrono::milliseconds d = 20ms) {
    io.restart();
    io.run_for(d);
  }

  // Connects to `port` while the phone accepts; returns the stream and the phone's SYN.
  asio::awaitable<std::pair<std::unique_ptr<TunnelStream>, Packet>> open(std::uint16_t port) {
    auto phone_side = [this]() -> asio::awaitable<Packet> {
      Packet syn = co_await phone.next();
      co_await phone.send(Phone::syn_ack_for(syn));
      co_return syn;
    };
    // Both sides must run at the same time: connect waits for the SYN-ACK, and the phone sends
    // that only after it has read the SYN. Awaiting one after the other would never finish.
    auto [stream, syn] = co_await (stack->connect(port) && phone_side());
    if (!stream) throw std::system_error(stream.error());
    // The stack's ACK of the handshake has not been read yet. Callers take it with phone.next(),
    // or skip it with next_interesting(), before they look for later packets.
    co_return std::pair{std::move(*stream), syn};
  }

  // The order of the members matters: pair is built from io's executor and phone refers to pair's
  // second end. In reverse order, the fixture lets go of the stack before the things it runs on.
  asio::io_context io;
  MemoryPair pair;
  Phone phone;
  std::shared_ptr<Stack> stack;
};

// Follows the sequence numbers through a whole exchange. The phone's SYN takes 7000, so the stack
// acknowledges 7001; the stack's first data byte is its own SYN's number plus one, and the phone's
// reply acknowledges five more for "hello".
TEST_F(TunnelStack, HandshakeAndDataInBothDirections) {
  start();
  auto ok = run([this]() -> asio::awaitable<bool> {
    auto [stream, syn] = co_await open(58783);
    EXPECT_TRUE(syn.checksum_ok);
    EXPECT_EQ(syn.ip.source, host_address.to_v6().to_bytes());
    EXPECT_EQ(syn.ip.destination, phone_address.to_v6().to_bytes());
    EXPECT_EQ(syn.tcp.destination_port, 58783);
    EXPECT_EQ(syn.tcp.source_port, stream->local_port());
    EXPECT_EQ(syn.tcp.mss, 1220);
    EXPECT_TRUE(syn.tcp.window_scale);

    Packet ack = co_await phone.next();
    EXPECT_EQ(ack.tcp.flags, tcp_flag::ack);
    EXPECT_EQ(ack.tcp.ack, 7001u);

    co_await stream->write_all(bytes_of("hello"));
    Packet data = co_await phone.next_interesting();
    EXPECT_TRUE(data.checksum_ok);
    EXPECT_EQ(data.payload, bytes_of("hello"));
    EXPECT_EQ(data.tcp.seq, syn.tcp.seq + 1);

    co_await phone.send(Phone::reply_to(data, tcp_flag::ack | tcp_flag::psh, 7001, data.tcp.seq + 5), bytes_of("world"));
    std::array<std::uint8_t, 16> buffer{};
    auto n = co_await stream->read_some(buffer);
    EXPECT_TRUE(n);
    // A failed read counts as zero bytes, so it shows up as a mismatch here instead of throwing on
    // the missing value.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))), bytes_of("world"));
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Calls connect directly because open would throw on the refusal. The reset acknowledges the SYN,
// which is what ties it to this connection attempt.
TEST_F(TunnelStack, ClosedPortRefusesTheConnection) {
  start();
  auto result = run([this]() -> asio::awaitable<IoResult<std::unique_ptr<TunnelStream>>> {
    auto phone_side = [this]() -> asio::awaitable<void> {
      Packet syn = co_await phone.next();
      co_await phone.send(Phone::reply_to(syn, tcp_flag::rst | tcp_flag::ack, 0, syn.tcp.seq + 1));
    };
    co_return co_await (stack->connect(9) && phone_side());
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), asio::error::connection_refused);
}

TEST_F(TunnelStack, PortZeroIsRefusedWithoutAPacket) {
  start();
  auto result = run(stack->connect(0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::invalid_argument);
  // Gives the loops time to send whatever might have been queued, so that the empty record below
  // means no packet was written and not just none yet.
  settle();
  EXPECT_TRUE(pair.first_control.written().empty());
}

TEST_F(TunnelStack, ConnectTimesOutWithoutAnswer) {
  StackOptions options;
  options.connect_timeout = 300ms;
  start(options);
  const auto began = std::chrono::steady_clock::now();
  auto result = run(stack->connect(9));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), asio::error::timed_out);
  // Only the lower bound is checked, so a slow machine cannot fail the test. The upper bound is
  // the time limit in run.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST_F(TunnelStack, ConnectFailsBeforeStartAndAfterTheCarrierEnds) {
  auto early = create_stack(std::move(pair.first), host_address, phone_address);
  auto before = run(early->connect(80));
  ASSERT_FALSE(before);

  // The fixture's first end has been moved into the early stack, so the second half needs a pair
  // of its own.
  auto other = make_memory_pair(io.get_executor());
  auto stack2 = create_stack(std::move(other.first), host_address, phone_address);
  stack2->start(io.get_executor());
  other.second_control.close();
  // Lets the started stack notice that its carrier has ended before connect is called.
  settle();
  auto after = run(stack2->connect(80));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), asio::error::connection_aborted);
}

TEST_F(TunnelStack, CarrierEndFailsOpenConnections) {
  start();
  auto [read, write] = run([this]() -> asio::awaitable<std::pair<IoResult<std::size_t>, IoResult<void>>> {
    auto [stream, syn] = co_await open(80);
    asio::steady_timer later(co_await asio::this_coro::executor);
    // The delay lets read_some start waiting first, so the carrier goes away under a pending read.
    later.expires_after(10ms);
    auto close_soon = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      pair.second_control.close();
    };
    std::array<std::uint8_t, 8> buffer{};
    auto read = co_await (stream->read_some(buffer) && close_soon());
    auto write = co_await stream->write_all(bytes_of("x"));
    co_return std::pair{read, write};
  }());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error(), asio::error::eof) << "a vanished carrier is not an orderly close";
  ASSERT_FALSE(write);
}

TEST_F(TunnelStack, SkipsForeignAndCorruptPackets) {
  start();
  auto established = run([this]() -> asio::awaitable<bool> {
    auto phone_side = [this]() -> asio::awaitable<void> {
      Packet syn = co_await phone.next();
      const TcpHeader answer = Phone::syn_ack_for(syn);
      // An IPv4 packet (delimited by its total length), a SYN-ACK with a broken checksum and one
      // from another address: none of them may complete the handshake.
      Bytes ipv4(28, 0);
      // 0x45 is version 4 with a header of five 32-bit words, and byte 3 is the low byte of the
      // total length. The length has to be right even for a packet that is skipped, since it tells
      // where the next one begins.
      ipv4[0] = 0x45;
      ipv4[3] = 28;
      Bytes corrupt = Phone::build(answer, {});
      // With no payload, the last byte belongs to the TCP header. Flipping one bit after the
      // checksum was computed makes the two disagree.
      corrupt.back() ^= 0x01;
      co_await phone.send_raw(ipv4);
      co_await phone.send_raw(corrupt);
      co_await phone.send_raw(Phone::build(answer, {}, asio::ip::make_address("fd00::9")));
      // A UDP datagram for us.
      Bytes udp = Phone::build(answer, {});
      // Byte 6 of the IPv6 header is the next-header field, and 17 means UDP.
      udp[6] = 17;
      co_await phone.send_raw(udp);
      co_await phone.send(answer);
    };
    auto stream = co_await (stack->connect(80) && phone_side());
    if (!stream) co_return false;
    // Exactly one ACK answers the one valid SYN-ACK.
    Packet ack = co_await phone.next();
    // A reset sent in answer to one of the skipped packets would be read here and fail the check.
    EXPECT_EQ(ack.tcp.flags, tcp_flag::ack);
    co_return true;
  }());
  EXPECT_TRUE(established);
}

TEST_F(TunnelStack, PacketsSplitAtEveryByteAreReassembled) {
  start();
  // Seven bytes are less than the 40 of an IPv6 header, so even the packet length has to be pieced
  // together from several reads.
  pair.first_control.set_read_limit(7);
  auto got = run([this]() -> asio::awaitable<Bytes> {
    auto [stream, syn] = co_await open(80);
    co_await phone.next();  // the handshake's ACK
    Bytes expected;
    std::uint32_t seq = 7001;
    for (int i = 0; i < 5; ++i) {
      // Each piece has its own length and letter: 100 bytes of 'a', 137 of 'b', up to 248 of 'e'.
      // A lost, repeated or swapped piece therefore changes the result.
      Bytes piece(100 + static_cast<std::size_t>(i) * 37, static_cast<std::uint8_t>('a' + i));
      // The acknowledgement stays the same throughout because the stack sends no data, while seq
      // moves on by each piece: 7001, 7101, 7238.
      co_await phone.send(Phone::reply_to(syn, tcp_flag::ack, seq, syn.tcp.seq + 1), piece);
      seq += static_cast<std::uint32_t>(piece.size());
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    Bytes received(expected.size());
    auto done = co_await read_exact(*stream, received);
    EXPECT_TRUE(done);
    EXPECT_EQ(received, expected);
    co_return received;
  }());
  EXPECT_FALSE(got.empty());
}

TEST_F(TunnelStack, ConcurrentConnectionsUseDistinctPorts) {
  start();
  run([this]() -> asio::awaitable<bool> {
    auto phone_side = [this]() -> asio::awaitable<std::pair<Packet, Packet>> {
      Packet a = co_await phone.next();
      Packet b = co_await phone.next();
      // The second SYN is answered first, so the stack has to match answers to connections by
      // their ports and not by the order of the connects.
      co_await phone.send(Phone::syn_ack_for(b, 100));
      co_await phone.send(Phone::syn_ack_for(a, 500));
      co_return std::pair{a, b};
    };
    auto [first, second, syns] = co_await (stack->connect(80) && stack->connect(81) && phone_side());
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return false;
    EXPECT_NE((*first)->local_port(), (*second)->local_port());
    EXPECT_EQ((*first)->remote_port(), 80);
    EXPECT_EQ((*second)->remote_port(), 81);

    // Data for each connection reaches its own stream.
    auto [a, b] = syns;
    const Packet& syn80 = a.tcp.destination_port == 80 ? a : b;
    const Packet& syn81 = a.tcp.destination_port == 80 ? b : a;
    // Both texts are five bytes long, so data delivered to the wrong stream would still satisfy
    // the reads and shows only in the comparison.
    co_await phone.send(Phone::reply_to(syn81, tcp_flag::ack, 101, syn81.tcp.seq + 1), bytes_of("to 81"));
    co_await phone.send(Phone::reply_to(syn80, tcp_flag::ack, 501, syn80.tcp.seq + 1), bytes_of("to 80"));
    Bytes got80(5), got81(5);
    co_await read_exact(**first, got80);
    co_await read_exact(**second, got81);
    EXPECT_EQ(got80, bytes_of("to 80"));
    EXPECT_EQ(got81, bytes_of("to 81"));
    co_return true;
  }());
}

// A reset for a segment that carries an ACK takes its sequence number from that ACK, hence 1234,
// and goes back to the port the segment came from.
TEST_F(TunnelStack, SegmentForNoConnectionIsReset) {
  start();
  auto rst = run([this]() -> asio::awaitable<Packet> {
    TcpHeader stray;
    stray.source_port = 80;
    stray.destination_port = 40000;
    stray.seq = 5;
    stray.ack = 1234;
    stray.flags = tcp_flag::ack;
    stray.window = 100;
    co_await phone.send(stray, bytes_of("??"));
    co_return co_await phone.next();
  }());
  EXPECT_EQ(rst.tcp.flags, tcp_flag::rst);
  EXPECT_EQ(rst.tcp.seq, 1234u);
  EXPECT_EQ(rst.tcp.destination_port, 80);
}

// The same drop ends in two ways. With nothing left to read the connection closes in order with a
// FIN; with received bytes still unread it is reset, which tells the peer that its data was lost.
TEST_F(TunnelStack, DroppingAStreamClosesItsConnection) {
  start();
  auto [fin, rst] = run([this]() -> asio::awaitable<std::pair<Packet, Packet>> {
    auto [quiet, syn1] = co_await open(80);
    co_await phone.next();
    quiet.reset();
    Packet fin = co_await phone.next_interesting();

    auto [unread, syn2] = co_await open(81);
    co_await phone.next();
    co_await phone.send(Phone::reply_to(syn2, tcp_flag::ack, 7001, syn2.tcp.seq + 1), bytes_of("never read"));
    Packet ack = co_await phone.next();
    // Acknowledging all ten bytes of "never read" shows that the stack holds them before the
    // stream is dropped. Without this wait the drop could come first.
    EXPECT_EQ(ack.tcp.ack, 7001u + 10);
    unread.reset();
    Packet rst = co_await phone.next_interesting();
    co_return std::pair{fin, rst};
  }());
  EXPECT_EQ(fin.tcp.flags, tcp_flag::fin | tcp_flag::ack);
  EXPECT_EQ(fin.tcp.destination_port, 80);
  EXPECT_TRUE(rst.tcp.has(tcp_flag::rst)) << "unread data is answered with a reset";
  EXPECT_EQ(rst.tcp.destination_port, 81);
}

TEST_F(TunnelStack, ShutdownSendsFinAndReadsContinue) {
  start();
  auto got = run([this]() -> asio::awaitable<Bytes> {
    auto [stream, syn] = co_await open(80);
    co_await phone.next();
    EXPECT_TRUE(co_await stream->shutdown());
    Packet fin = co_await phone.next_interesting();
    EXPECT_TRUE(fin.tcp.has(tcp_flag::fin));
    EXPECT_FALSE(co_await stream->write_all(bytes_of("late")));
    // The last bytes and the FIN share one segment, so the reader must get "bye" before it sees
    // the end. The acknowledgement is one past the stack's FIN, which takes a sequence number too.
    co_await phone.send(Phone::reply_to(syn, tcp_flag::ack | tcp_flag::fin, 7001, fin.tcp.seq + 1), bytes_of("bye"));
    Bytes all(3);
    co_await read_exact(*stream, all);
    std::array<std::uint8_t, 4> more{};
    auto end = co_await stream->read_some(more);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error(), asio::error::eof);
    }
    co_return all;
  }());
  EXPECT_EQ(got, bytes_of("bye"));
}

TEST_F(TunnelStack, BulkTransferIsBatchedAndComplete) {
  start();
  const Bytes payload = [] {
    Bytes b(300000);
    // i * 31 alone would repeat every 256 bytes. The second term shifts the pattern every 977
    // bytes, so a missing or misplaced block does not pass unnoticed.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    return b;
  }();
  auto received = run([&, this]() -> asio::awaitable<Bytes> {
    auto [stream, syn] = co_await open(80);
    co_await phone.next();
    // A cooperative receiver that acknowledges everything in order.
    auto receiver = [&]() -> asio::awaitable<Bytes> {
      Bytes got;
      std::uint32_t expected = syn.tcp.seq + 1;
      while (got.size() < payload.size()) {
        Packet p = co_await phone.next();
        // Only the segment that continues the stream is kept. Anything else is answered with the
        // same acknowledgement again, which names the byte still awaited.
        if (p.tcp.seq == expected && !p.payload.empty()) {
          got.insert(got.end(), p.payload.begin(), p.payload.end());
          expected += static_cast<std::uint32_t>(p.payload.size());
        }
        TcpHeader ack = Phone::reply_to(p, tcp_flag::ack, 7001, expected);
        // The 1000 from reply_to would allow 128000 bytes in flight, less than the payload. This
        // window exceeds all 300000, so it never holds the sender back.
        ack.window = 0xFFFF;  // scaled by 7: 8 MiB
        co_await phone.send(ack);
      }
      co_return got;
    };
    auto [written, got] = co_await (stream->write_all(payload) && receiver());
    EXPECT_TRUE(written);
    co_return got;
  }());
  EXPECT_EQ(received, payload);
}

// Goes through start_tunnel and not the fixture's start, which sets the segment size itself. Here
// 1220 has to come out of the MTU: 1280 - 40 - 20.
TEST_F(TunnelStack, StartTunnelUsesTheMtuForTheSegmentSize) {
  auto handle = start_tunnel(io.get_executor(), std::move(pair.first), "fd00::2", "fd00::1", 1280);
  ASSERT_TRUE(handle);
  auto syn = run([&, this]() -> asio::awaitable<Packet> {
    auto phone_side = [this]() -> asio::awaitable<Packet> {
      Packet syn = co_await phone.next();
      co_await phone.send(Phone::syn_ack_for(syn));
      co_return syn;
    };
    auto [stream, syn] = co_await (handle->connect(58783) && phone_side());
    EXPECT_TRUE(stream);
    co_return syn;
  }());
  EXPECT_EQ(syn.tcp.mss, 1220);
}

}  // namespace
}  // namespace tethra::tunnel
