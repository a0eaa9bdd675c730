// The packet loop: the only code that touches the carrier. It frames packets out of the carrier,
// checks them, hands segments to the TCP state machines and writes what they emit, in batches.
// Everything here runs on one strand; the streams reach it with co_spawn.
#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tethra/base/continuation.hpp"
#include "tethra/base/endian.hpp"
#include "tethra/base/log.hpp"
#include "tethra/base/waker.hpp"
#include "tethra/tunnel/ipv6.hpp"
#include "tethra/tunnel/packet_framer.hpp"
#include "tethra/tunnel/stack.hpp"
#include "tethra/tunnel/tcp_connection.hpp"
#include "tethra/tunnel/tcp_segment.hpp"

namespace tethra::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Packets queued for the carrier beyond this wait inside their connections: it bounds one burst
// and the memory of one batched write.
constexpr std::size_t write_batch_limit = 256 * 1024;
// A connection nobody reads any more gets this long to finish its close.
constexpr auto orphan_linger = std::chrono::seconds(60);
// Local ports run from here to 65535, which gives 16384 ports and so at most that many entries at
// a time.
constexpr std::uint16_t ephemeral_first = 49152;
constexpr std::uint8_t hop_limit = 64;

constexpr auto& logger = log::module<"tethra::tunnel">;

// The one error handed to callers once the loop has ended or is stopping, whatever made the
// carrier go away.
std::error_code loop_ended_error() { return make_error_code(asio::error::connection_aborted); }

// Growable bytes without zero-filling what is about to be overwritten.
class OutBuffer {
 public:
  // Reserves n bytes at the end and returns where to write them. The pointer holds only until the
  // next append, which may move the storage. Capacity at least doubles when it grows: appending
  // 60, 1500 and 1500 bytes to a new buffer gives capacities of 60, 1560 and 3120.
  std::uint8_t* append(std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps the allocation, so a buffer that is filled and cleared in turn soon stops allocating.
  void clear() { size_ = 0; }
  void swap(OutBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What the sending side of an entry is suspended on, which tells after_event which signal to fire.
// Connect and write can share it because a stream exists only after its connect has returned.
enum class WriterWait { None, Connect, Space };

// One connection with the wait state of the coroutines that use it. There is one flag for reading
// and one for writing, so at most one read and one write may be pending per connection.
struct Entry {
  Entry(TcpConnection connection, const Strand& strand)
      : tcp(std::move(connection)), read_signal(strand), write_signal(strand), connect_signal(strand) {}
  TcpConnection tcp;
  // A waiter re-checks its condition after every wake-up.
  Waker read_signal;
  Waker write_signal;
  // A timer, so that the wait for the handshake also ends at its deadline.
  asio::steady_timer connect_signal;
  bool reader_waiting = false;
  WriterWait writer_wait = WriterWait::None;
  // False once the stream is dropped or a connect gave up: the entry then only finishes closing.
  bool owned = true;
  // Set when owned turns false and meaningless before that; the linger time counts from here.
  TimePoint orphaned_at{};
};

// An IPv4 address gives nullopt rather than a mapped IPv6 address, which later makes connect fail
// with address_family_not_supported.
std::optional<Ipv6Address> to_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return std::nullopt;
  return address.to_v6().to_bytes();
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Owns the carrier, the connections and the outgoing batch. None of it is locked: after start,
// every access has to run on strand_.
class StackCore final : public std::enable_shared_from_this<StackCore>, private SegmentSink {
 public:
  StackCore(asio::any_io_executor executor, BoxedStream carrier, std::optional<Ipv6Address> host,
            std::optional<Ipv6Address> peer, StackOptions options)
      : strand_(asio::make_strand(continuing(std::move(executor)))),
        carrier_(std::move(carrier)),
        host_(host.value_or(Ipv6Address{})),
        peer_(peer.value_or(Ipv6Address{})),
        ipv6_(host && peer),
        options_(options),
        timer_(strand_),
        writer_signal_(strand_),
        random_(std::random_device{}()) {
    // The far-future expiry means that no deadline is set. after_event only ever moves the expiry
    // earlier, so it has to start from the maximum.
    timer_.expires_at(Clock::time_point::max());
    // Starts at a random port between 49152 and 49152 + 16383 = 65535, so the sum fits in 16 bits.
    next_port_ = static_cast<std::uint16_t>(ephemeral_first + random_() % (65536 - ephemeral_first));
  }

  const Strand& strand() const { return strand_; }

  void start() {
    // Each loop holds a reference to the core, so the core outlives its owner until all three
    // loops have returned.
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self]() { return self->read_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->write_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->timer_loop(); }, asio::detached);
  }

  // Takes effect through tcp_config when the next connection is built; connections that already
  // exist are not told.
  void set_max_segment_payload(std::uint16_t mss) { options_.max_segment_payload = mss; }

  asio::awaitable<IoResult<std::uint16_t>> connect(std::uint16_t remote_port);
  asio::awaitable<IoResult<std::size_t>> read(std::uint16_t port, std::span<std::uint8_t> buffer);
  asio::awaitable<IoResult<void>> write(std::uint16_t port, std::span<const std::uint8_t> bytes);
  IoResult<void> shutdown(std::uint16_t port);
  void release(std::uint16_t port);
  void stop();

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> timer_loop();

  void handle_packet(std::span<const std::uint8_t> packet, TimePoint now);
  void reply_reset(const TcpHeader& h, std::size_t payload_size);
  void after_event(TimePoint now);
  void end(std::error_code reason);
  std::optional<std::uint16_t> allocate_port();
  // Entries are held by pointer, so the result survives a rehash of the map. It becomes invalid
  // when after_event erases the entry, which happens only once it is unowned and finished.
  Entry* find(std::uint16_t port) {
    auto it = entries_.find(port);
    return it == entries_.end() ? nullptr : it->second.get();
  }
  // Only marks the entry. Erasing is left to after_event, because the connection may still have to
  // send its last segments.
  void abandon(Entry& entry, TimePoint now) {
    entry.owned = false;
    entry.orphaned_at = now;
  }
  TcpConfig tcp_config() const {
    TcpConfig config;
    config.mss = options_.max_segment_payload;
    config.receive_buffer = options_.receive_buffer;
    config.send_buffer = options_.send_buffer;
    return config;
  }

  // SegmentSink: each segment becomes one whole IPv6 packet in the outgoing batch.
  bool full() const override { return out_.size() >= write_batch_limit; }
  void emit(const TcpHeader& header, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) override;

  Strand strand_;
  BoxedStream carrier_;
  Ipv6Address host_;
  Ipv6Address peer_;
  bool ipv6_;
  StackOptions options_;
  // Keyed by our local port alone, so a port stays taken until its connection is erased, even
  // after its stream is gone.
  std::unordered_map<std::uint16_t, std::unique_ptr<Entry>> entries_;
  OutBuffer out_;
  asio::steady_timer timer_;
  Waker writer_signal_;
  // True only while write_loop is suspended on its signal. At other times it looks at out_ again
  // by itself and needs no wake-up.
  bool writer_waiting_ = false;
  // Set by end: the carrier is unusable and nothing more is sent. stopping_ is milder, since what
  // is already queued still goes out.
  bool ended_ = false;
  bool stopping_ = false;
  std::uint16_t next_port_ = ephemeral_first;
  std::mt19937 random_;
  // Counts packets that fail the address, protocol, checksum or header checks; a segment answered
  // with a reset is not counted.
  std::uint64_t dropped_packets_ = 0;
};

// ---- carrier ----

asio::awaitable<void> StackCore::read_loop() {
  auto self = shared_from_this();
  PacketFramer framer;
  // Does not test stopping_: after a stop, reading goes on until the carrier itself ends.
  while (!ended_) {
    auto n = co_await carrier_->read_some(framer.space());
    if (!n) {
      end(n.error());
      break;
    }
    framer.commit(*n);
    // All packets from one read share this time, which is close enough for their timers and saves
    // a clock call per packet.
    const TimePoint now = Clock::now();
    for (;;) {
      // Three outcomes: an error when the packet boundaries are lost, an empty optional when the
      // rest of a packet has yet to arrive, or a whole packet. Lost boundaries cannot be found
      // again, so that case ends the whole stack.
      auto packet = framer.next();
      if (!packet) {
        logger()->warn("tunnel carrier lost its packet framing: {}", packet.error());
        end(make_error_code(std::errc::protocol_error));
        co_return;
      }
      if (!*packet) break;
      handle_packet(**packet, now);
    }
    // Runs once for the whole read, not per packet, so that the answers to all its packets share
    // one batch.
    after_event(now);
  }
}

asio::awaitable<void> StackCore::write_loop() {
  auto self = shared_from_this();
  OutBuffer batch;
  for (;;) {
    // Tests again after each wake-up, since a wake-up may come from new packets, from end or from
    // stop.
    while (out_.empty() && !ended_ && !stopping_) {
      writer_waiting_ = true;
      co_await writer_signal_.wait();
      writer_waiting_ = false;
    }
    // When stopping, the loop leaves only once out_ is empty, so resets and FINs queued by stop
    // are still written.
    if (ended_ || out_.empty()) break;
    // batch is empty here, so the swap leaves out_ empty with its old capacity. Packets emitted
    // while the write is suspended then go to out_ and cannot move the bytes being written.
    batch.swap(out_);
    // Every packet queued since the last write goes out in one write.
    auto written = co_await carrier_->write_all(batch.bytes());
    if (written) written = co_await carrier_->flush();
    batch.clear();
    if (!written) {
      end(written.error());
      co_return;
    }
    // The batch limit may have held connections back: let them send.
    after_event(Clock::now());
  }
  if (stopping_ && !ended_) {
    // Tell the phone side we are gone; the read loop ends when it closes in turn.
    (void)co_await carrier_->shutdown();
  }
}

asio::awaitable<void> StackCore::timer_loop() {
  auto self = shared_from_this();
  while (!ended_ && !stopping_) {
    std::error_code ec;
    // Moving or cancelling the timer completes this wait with an error. The error is redirected
    // and ignored, and the checks below decide what the wake-up meant.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ended_ || stopping_) break;
    const TimePoint now = Clock::now();
    // A wake-up before the expiry means the deadline moved; wait again.
    if (now < timer_.expiry()) continue;
    // Has to be reset before after_event: with the old expiry left in the past, no new deadline
    // would be earlier, and the next wait would return at once, again and again.
    timer_.expires_at(Clock::time_point::max());
    for (auto& [port, entry] : entries_) {
      auto deadline = entry->tcp.next_deadline();
      if (deadline && *deadline <= now) entry->tcp.on_timer(now);
      // Ends a connection whose peer never completes the close, which would otherwise hold its
      // port and memory without limit.
      if (!entry->owned && !entry->tcp.finished() && now - entry->orphaned_at >= orphan_linger) entry->tcp.abort();
    }
    after_event(now);
  }
}

// The payload comes in two pieces, either of which may be empty, and they are joined here behind
// the headers. The packet is built in place in out_, so nothing may append to out_ before the
// checksum is stored.
void StackCore::emit(const TcpHeader& header, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  const std::size_t tcp_header = tcp_header_size(header);
  const std::size_t segment_size = tcp_header + head.size() + tail.size();
  std::uint8_t* packet = out_.append(ipv6_header_size + segment_size);
  Ipv6Header ip;
  ip.payload_length = static_cast<std::uint16_t>(segment_size);
  ip.next_header = ip_protocol_tcp;
  ip.hop_limit = hop_limit;
  ip.source = host_;
  ip.destination = peer_;
  encode_ipv6_header(ip, std::span<std::uint8_t, ipv6_header_size>(packet, ipv6_header_size));
  std::uint8_t* segment = packet + ipv6_header_size;
  TcpHeader h = header;
  // The checksum field counts as zero while the sum is taken, so it is filled in only after
  // headers and payload are in place.
  h.checksum = 0;
  encode_tcp_header(h, std::span(segment, tcp_header));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(segment + tcp_header, head.data(), head.size());
  if (!tail.empty()) std::memcpy(segment + tcp_header + head.size(), tail.data(), tail.size());
  const std::uint16_t checksum = tcp_checksum(host_, peer_, std::span<const std::uint8_t>(segment, segment_size));
  // The checksum field lies 16 bytes into the TCP header.
  bytes::store_be16(segment + 16, checksum);
}

// Checks run from the outside in: addresses and protocol, checksum, then header. Nothing is sent
// from here except a possible reset; the connections' own answers leave in the after_event that
// follows.
void StackCore::handle_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  // The phone's network is IPv6; anything else is delimited, counted and dropped.
  auto ip = decode_ipv6_header(packet);
  if (!ip || ip->next_header != ip_protocol_tcp || ip->source != peer_ || ip->destination != host_) {
    ++dropped_packets_;
    logger()->trace("dropped a packet that is not TCP from the phone to us");
    return;
  }
  const auto segment = packet.subspan(ipv6_header_size);
  // Summing a segment together with its stored checksum gives zero when it arrived intact.
  if (tcp_checksum(ip->source, ip->destination, segment) != 0) {
    ++dropped_packets_;
    logger()->debug("dropped a TCP segment with a bad checksum");
    return;
  }
  auto tcp = decode_tcp_header(segment);
  if (!tcp) {
    ++dropped_packets_;
    logger()->debug("dropped a TCP segment: {}", tcp.error());
    return;
  }
  const TcpHeader& h = tcp->header;
  const auto payload = segment.subspan(tcp->header_length);
  Entry* entry = find(h.destination_port);
  // The map knows only our port, so the peer's port is compared here. A finished connection counts
  // as none, even while its entry waits to be erased.
  if (entry == nullptr || entry->tcp.remote_port() != h.source_port || entry->tcp.finished()) {
    reply_reset(h, payload.size());
    return;
  }
  entry->tcp.on_segment(h, payload, now);
  // Data for a stream that was dropped can never be read: tell the sender at once.
  if (!entry->owned && entry->tcp.readable() > 0) entry->tcp.abort();
}

void StackCore::reply_reset(const TcpHeader& h, std::size_t payload_size) {
  // RFC 793 3.4: a segment for no connection is answered with a reset, never a reset with one.
  if (h.has(tcp_flag::rst) || full()) return;
  TcpHeader reset;
  reset.source_port = h.destination_port;
  reset.destination_port = h.source_port;
  // With an ACK, the reset takes the sequence number the peer expects next. Without one, it
  // acknowledges all the segment occupied, where SYN and FIN count as one byte each: a bare SYN
  // with seq 1000 is answered with ack 1001.
  if (h.has(tcp_flag::ack)) {
    reset.seq = h.ack;
    reset.flags = tcp_flag::rst;
  } else {
    reset.ack = h.seq + static_cast<std::uint32_t>(payload_size) + (h.has(tcp_flag::syn) ? 1 : 0) +
                (h.has(tcp_flag::fin) ? 1 : 0);
    reset.flags = tcp_flag::rst | tcp_flag::ack;
  }
  emit(reset, {}, {});
}

// Must follow anything that changes a connection. It collects output first, then wakes the
// coroutines whose condition now holds, erases dead entries and sets the timer. It may erase an
// unowned entry, so callers must not use one afterwards.
void StackCore::after_event(TimePoint now) {
  for (auto& [port, entry] : entries_) entry->tcp.poll_output(now, *this);
  if (!out_.empty() && writer_waiting_) writer_signal_.wake();

  std::optional<TimePoint> earliest;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = *it->second;
    const TcpConnection& tcp = e.tcp;
    if (!e.owned && tcp.finished()) {
      it = entries_.erase(it);
      continue;
    }
    // Waiters are also woken when their condition can no longer come true, so that they return an
    // error instead of waiting forever.
    const bool done = tcp.finished() || ended_;
    if (e.reader_waiting && (tcp.readable() > 0 || tcp.at_eof() || done)) e.read_signal.wake();
    // Cancelling the timer cuts its wait short; connect then looks at the state, not at the
    // timer's error.
    if (e.writer_wait == WriterWait::Connect && (tcp.established() || done)) e.connect_signal.cancel();
    if (e.writer_wait == WriterWait::Space && (tcp.writable() > 0 || !tcp.can_write() || done)) e.write_signal.wake();
    auto deadline = tcp.next_deadline();
    if (!e.owned && !tcp.finished()) {
      const TimePoint linger_end = e.orphaned_at + orphan_linger;
      if (!deadline || linger_end < *deadline) deadline = linger_end;
    }
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    ++it;
  }
  // Only moves the timer earlier. If a deadline moved later, the timer fires once with nothing
  // due, and the call at the end of timer_loop sets it afresh.
  if (earliest && *earliest < timer_.expiry()) timer_.expires_at(*earliest);
}

// Ends the stack on a carrier or framing failure. Both I/O loops can get here, so only the first
// reason counts. ended_ is set before the wake-ups because the woken coroutines test it.
void StackCore::end(std::error_code reason) {
  if (ended_) return;
  ended_ = true;
  if (reason == asio::error::eof) logger()->debug("tunnel carrier ended");
  else logger()->debug("tunnel carrier failed: {}", reason.message());
  for (auto& [port, entry] : entries_) {
    // Without a carrier nothing can be sent: the connections fail where they stand.
    entry->tcp.terminate(loop_ended_error());
    if (entry->reader_waiting) entry->read_signal.wake();
    if (entry->writer_wait == WriterWait::Connect) entry->connect_signal.cancel();
    if (entry->writer_wait == WriterWait::Space) entry->write_signal.wake();
  }
  out_.clear();
  timer_.cancel();
  writer_signal_.wake();
}

// Leaves ended_ unset, so that write_loop can still send the last packets and then shut the
// carrier down.
void StackCore::stop() {
  if (stopping_) return;
  stopping_ = true;
  // Connections already closing keep their FIN; the rest are reset before the carrier goes.
  for (auto& [port, entry] : entries_) {
    if (!entry->tcp.send_shut_down()) entry->tcp.abort();
  }
  // Queues the resets and FINs while the carrier can still take them; write_loop sees stopping_
  // only after it has emptied out_.
  after_event(Clock::now());
  timer_.cancel();
  if (writer_waiting_) writer_signal_.wake();
}

// Takes ports in turn rather than the lowest free one, so a port just given up is reused as late
// as possible. After 65535 comes 49152. Returns nullopt when a full round finds no free port.
std::optional<std::uint16_t> StackCore::allocate_port() {
  for (unsigned tries = 0; tries < 65536 - ephemeral_first; ++tries) {
    const std::uint16_t port = next_port_;
    next_port_ = next_port_ == 65535 ? ephemeral_first : static_cast<std::uint16_t>(next_port_ + 1);
    if (!entries_.contains(port)) return port;
  }
  return std::nullopt;
}

// ---- operations of the streams, on the strand ----

asio::awaitable<IoResult<std::uint16_t>> StackCore::connect(std::uint16_t remote_port) {
  auto self = shared_from_this();
  if (ended_ || stopping_) co_return std::unexpected(loop_ended_error());
  if (!ipv6_) co_return std::unexpected(make_error_code(asio::error::address_family_not_supported));
  // Port 0 names no service (RFC 6335 6): nothing listens there, so no SYN goes out for it.
  if (remote_port == 0) co_return std::unexpected(make_error_code(std::errc::invalid_argument));
  auto port = allocate_port();
  if (!port) co_return std::unexpected(make_error_code(std::errc::address_not_available));

  TimePoint now = Clock::now();
  auto owned = std::make_unique<Entry>(TcpConnection(tcp_config(), *port, remote_port, random_()), strand_);
  // Stays valid after the move, since the entry itself lives on the heap and only its pointer goes
  // into the map.
  Entry& entry = *owned;
  entries_.emplace(*port, std::move(owned));
  entry.tcp.open(now);
  logger()->debug("connecting to port {} from port {}", remote_port, *port);
  // Should this coroutine be torn down while waiting (its caller gave up), the half-open
  // connection must not stay owned by nobody.
  struct Guard {
    Entry* entry;
    ~Guard() {
      if (entry) {
        entry->writer_wait = WriterWait::None;
        entry->tcp.abort();
        entry->owned = false;
        entry->orphaned_at = Clock::now();
      }
    }
  } guard{&entry};
  // Polls the new connection for output and sets the timer for its first deadline.
  after_event(now);

  const TimePoint deadline = now + options_.connect_timeout;
  std::error_code failure;
  for (;;) {
    // Tested before the deadline, so a handshake that completes just as time runs out still
    // succeeds.
    if (entry.tcp.established()) {
      guard.entry = nullptr;
      co_return *port;
    }
    if (ended_ || stopping_) failure = loop_ended_error();
    else if (entry.tcp.finished()) failure = entry.tcp.error() ? entry.tcp.error() : loop_ended_error();
    else if (Clock::now() >= deadline) failure = make_error_code(asio::error::timed_out);
    if (failure) break;
    // Set again before each wait; the deadline itself is fixed, so early wake-ups do not extend
    // the total time.
    entry.connect_signal.expires_at(deadline);
    entry.writer_wait = WriterWait::Connect;
    std::error_code ec;
    co_await entry.connect_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    entry.writer_wait = WriterWait::None;
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      failure = make_error_code(asio::error::operation_aborted);
      break;
    }
  }
  logger()->debug("connect to port {} failed: {}", remote_port, failure.message());
  // Disarmed before after_event, which may erase the entry; the guard would otherwise write to
  // freed memory.
  guard.entry = nullptr;
  entry.tcp.abort();
  abandon(entry, Clock::now());
  after_event(Clock::now());
  co_return std::unexpected(failure);
}

// Waits until there is at least one byte and returns what fits in the buffer. The end of the
// stream is reported as the error eof, so a count of zero comes back only for an empty buffer.
asio::awaitable<IoResult<std::size_t>> StackCore::read(std::uint16_t port, std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  Entry* entry = find(port);
  if (entry == nullptr) co_return std::unexpected(make_error_code(asio::error::bad_descriptor));
  if (buffer.empty()) co_return 0;
  for (;;) {
    TcpConnection& tcp = entry->tcp;
    // Comes before the error and end checks, so bytes that arrived before a failure or a FIN are
    // still delivered.
    if (tcp.readable() > 0) {
      const std::size_t n = tcp.read(buffer);
      // Reading frees receive space, and this gives the connection the chance to announce it and
      // moves its timer.
      after_event(Clock::now());
      co_return n;
    }
    if (tcp.error()) co_return std::unexpected(tcp.error());
    if (tcp.at_eof() || tcp.finished()) co_return std::unexpected(make_error_code(asio::error::eof));
    if (ended_) co_return std::unexpected(loop_ended_error());
    entry->reader_waiting = true;
    co_await entry->read_signal.wait();
    entry->reader_waiting = false;
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
  }
}

// Returns once the connection has accepted all bytes, not once the peer has them. With room for 4
// of 10 bytes, it takes 4, waits for space and goes on with the other 6. After an error or a
// cancellation, the caller is not told how many were accepted.
asio::awaitable<IoResult<void>> StackCore::write(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  auto self = shared_from_this();
  Entry* entry = find(port);
  if (entry == nullptr) co_return std::unexpected(make_error_code(asio::error::bad_descriptor));
  while (!bytes.empty()) {
    TcpConnection& tcp = entry->tcp;
    if (tcp.error()) co_return std::unexpected(tcp.error());
    if (ended_) co_return std::unexpected(loop_ended_error());
    if (!tcp.can_write()) co_return std::unexpected(make_error_code(asio::error::shut_down));
    const std::size_t n = tcp.write(bytes);
    if (n > 0) {
      bytes = bytes.subspan(n);
      after_event(Clock::now());
      continue;
    }
    entry->writer_wait = WriterWait::Space;
    co_await entry->write_signal.wait();
    entry->writer_wait = WriterWait::None;
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
  }
  co_return IoResult<void>{};
}

// Closes only our sending side; the entry stays owned, so reads can go on until the peer closes
// too.
IoResult<void> StackCore::shutdown(std::uint16_t port) {
  Entry* entry = find(port);
  if (entry == nullptr) return std::unexpected(make_error_code(asio::error::bad_descriptor));
  if (entry->tcp.error()) return std::unexpected(entry->tcp.error());
  entry->tcp.shutdown_send();
  after_event(Clock::now());
  return {};
}

// Called when the stream is destroyed. From here on no coroutine owns the entry, and after_event
// erases it when its close is complete.
void StackCore::release(std::uint16_t port) {
  Entry* entry = find(port);
  if (entry == nullptr) return;
  const TimePoint now = Clock::now();
  abandon(*entry, now);
  // Unread data means the application did not take everything the peer sent: a reset says so
  // (RFC 2525 2.17); otherwise an orderly FIN behind whatever is still queued.
  if (entry->tcp.readable() > 0) entry->tcp.abort();
  else entry->tcp.shutdown_send();
  // After end, the connection is already terminated and there is no carrier to send on.
  if (!ended_) after_event(now);
}

// ---- the public face ----

class OurStack;

// A handle made of a port number and a shared core. It holds no connection state, so its methods
// may be called off the strand.
class StackStream final : public TunnelStream {
 public:
  StackStream(std::shared_ptr<const Stack> owner, std::shared_ptr<StackCore> core, std::uint16_t local,
              std::uint16_t remote)
      : owner_(std::move(owner)), core_(std::move(core)), local_(local), remote_(remote) {}
  ~StackStream() override {
    // The destructor may run on any thread and cannot wait, so the work is posted. The handler
    // captures the core and the port by value because the stream is gone when it runs.
    asio::post(core_->strand(), [core = core_, port = local_]() { core->release(port); });
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await on_strand(core_->read(local_, buffer));
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    co_return co_await on_strand(core_->write(local_, bytes));
  }
  // Written bytes are already the stack's: it sends them as the windows allow.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    auto core = core_;
    const std::uint16_t port = local_;
    // Core and port are parameters, not captures: parameters are kept in the coroutine's own
    // frame, while captures would live in the lambda object.
    co_return co_await on_strand([](std::shared_ptr<StackCore> c, std::uint16_t p) -> asio::awaitable<IoResult<void>> {
      co_return c->shutdown(p);
    }(std::move(core), port));
  }
  std::uint16_t local_port() const override { return local_; }
  std::uint16_t remote_port() const override { return remote_; }

 private:
  template <typename T>
  asio::awaitable<IoResult<T>> on_strand(asio::awaitable<IoResult<T>> operation) {
    try {
      // Runs the operation on the strand and resumes the caller on its own executor.
      co_return co_await asio::co_spawn(core_->strand(), std::move(operation), asio::use_awaitable);
    } catch (const std::system_error& e) {
      // Cancellation of the caller surfaces as an exception inside Asio; it stays a value here.
      co_return std::unexpected(e.code());
    }
  }

  // Keeps the stack alive while any stream is. The destructor posts release before this reference
  // goes, so if it was the last, stop is queued behind release and finds the connection already
  // closing.
  std::shared_ptr<const Stack> owner_;
  std::shared_ptr<StackCore> core_;
  std::uint16_t local_;
  std::uint16_t remote_;
};

class OurStack final : public Stack, public std::enable_shared_from_this<OurStack> {
 public:
  OurStack(BoxedStream carrier, asio::ip::address host, asio::ip::address peer, StackOptions options)
      : carrier_(std::move(carrier)), host_(host), peer_(peer), options_(options) {}
  ~OurStack() override {
    if (core_) asio::post(core_->strand(), [core = core_]() { core->stop(); });
  }

  // The stored value serves a later start; a core that already runs is told on its strand.
  void set_max_segment_payload(std::uint16_t bytes) override {
    options_.max_segment_payload = bytes;
    if (core_) asio::post(core_->strand(), [core = core_, bytes]() { core->set_max_segment_payload(bytes); });
  }

  void start(asio::any_io_executor executor) override {
    // The carrier is moved out below, so a second start has nothing to run on and does nothing.
    if (core_) return;
    core_ = std::make_shared<StackCore>(std::move(executor), std::move(carrier_), to_ipv6(host_), to_ipv6(peer_),
                                        options_);
    core_->start();
  }

  asio::awaitable<IoResult<std::unique_ptr<TunnelStream>>> connect(std::uint16_t port) override {
    if (!core_) co_return std::unexpected(make_error_code(asio::error::not_connected));
    // Holds the stack during the handshake, so that its destructor cannot stop the core under a
    // pending connect.
    auto self = shared_from_this();
    IoResult<std::uint16_t> local;
    try {
      local = co_await asio::co_spawn(core_->strand(), core_->connect(port), asio::use_awaitable);
    } catch (const std::system_error& e) {
      co_return std::unexpected(e.code());
    }
    if (!local) co_return std::unexpected(local.error());
    // The stream takes over the port and gives it back through release when it is destroyed.
    co_return std::make_unique<StackStream>(self, core_, *local, port);
  }

 private:
  BoxedStream carrier_;
  asio::ip::address host_;
  asio::ip::address peer_;
  StackOptions options_;
  std::shared_ptr<StackCore> core_;
};

}  // namespace

// Only stores its arguments; nothing is read from the carrier until start is called.
std::shared_ptr<Stack> create_stack(BoxedStream carrier, asio::ip::address host, asio::ip::address peer,
                                    StackOptions options) {
  return std::make_shared<OurStack>(std::move(carrier), host, peer, options);
}

}  // namespace tethra::tunnel
