#pragma once
// The HTTP/2 connection as a pure state machine: flow-control windows, the receive buffer and the
// per-stream queues of received DATA. It turns the bytes read from the phone into decisions and
// bytes to write, and never touches a stream itself; Http2Client does the reading and writing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tethra/base/result.hpp"
#include "tethra/xpc/http2/frame.hpp"

namespace tethra::xpc::http2 {

// RFC 9113 section 6.5.2 and 6.9.2: the windows every connection starts with.
inline constexpr std::int64_t default_window = 65535;
// RFC 9113 section 4.2: every peer takes frame payloads of 16384 bytes; more needs its consent.
inline constexpr std::size_t max_data_chunk = 16384;
// The receive window we advertise, per stream and for the connection.
inline constexpr std::uint32_t advertised_window = 1048576;
inline constexpr std::uint32_t advertised_max_concurrent_streams = 100;

// We hand every DATA frame's credit back as soon as we read it, so flow control never holds the
// phone back, and a phone that keeps sending could make us hold its data forever. RemoteXPC
// messages are a few kilobytes and each is taken as soon as it is complete; these bounds are far
// above that and far below what hurts.
inline constexpr std::size_t max_queued_per_stream = std::size_t{4} << 20;
inline constexpr std::size_t max_queued_per_connection = std::size_t{16} << 20;
// What one queued block costs us besides its bytes (vector and queue slot), so that a flood of
// empty DATA frames is bounded like one of full ones.
inline constexpr std::size_t queued_block_overhead = 64;
// Each stream the phone names costs a map entry; RemoteXPC uses two.
inline constexpr std::size_t max_streams = 1024;
// Frames read while waiting for one stream's next DATA before the wait gives up.
inline constexpr std::size_t max_frames_per_wait = 4096;

// Flow-control arithmetic (RFC 9113 section 6.9). Windows are signed: a smaller
// SETTINGS_INITIAL_WINDOW_SIZE can push a stream window below zero.

// The window after the peer grants `delta` more (or, through SETTINGS, fewer) bytes; saturates
// instead of overflowing, since a peer may repeat increments without end.
std::int64_t add_credit(std::int64_t window, std::int64_t delta);
// Whether a frame of `length` bytes fits in the window: a chunk is never cut to fit.
bool window_allows(std::int64_t window, std::size_t length);
// A stream window moved by the change of SETTINGS_INITIAL_WINDOW_SIZE (RFC 9113 section 6.9.2).
std::int64_t adjust_for_initial_window(std::int64_t window, std::int64_t old_initial, std::uint32_t new_initial);
// The cost that keeping a block of `payload` bytes adds to a queue.
std::size_t queued_cost(std::size_t payload);

// What a read fails with when the phone closes its end of the connection.
inline constexpr std::string_view connection_closed_text = "HTTP/2 connection closed by peer";

// Whether the error says that the phone has ended this connection, by GOAWAY or by closing its
// end, rather than refused what we asked: a holder of the connection opens a new one and goes
// on. The error's text is what it always was; only the decision is made here.
bool is_connection_gone(const TethraError& error);

class ConnectionState {
 public:
  // The client's first bytes: the connection preface, our SETTINGS and the WINDOW_UPDATE that
  // raises the connection receive window to the advertised one.
  static std::vector<std::uint8_t> opening_bytes();

  // Receiving. Bytes read from the connection go straight into the receive buffer.
  std::span<std::uint8_t> prepare_read(std::size_t size);
  void commit_read(std::size_t size);
  void feed(std::span<const std::uint8_t> bytes);

  // Parses and handles the frame at the front of the receive buffer. False when no whole frame
  // is buffered yet. A parse error leaves the frame's bytes in the buffer.
  Result<bool> handle_next_frame();
  // What handling frames asked to write (SETTINGS acknowledgements, WINDOW_UPDATEs), in order.
  bool has_output() const { return !output_.empty(); }
  std::span<const std::uint8_t> output() const { return output_; }
  void clear_output() { output_.clear(); }

  // Streams.
  void open_stream(std::uint32_t stream_id);
  // The oldest DATA payload received on the stream and not yet taken; creates the stream's queue.
  std::optional<std::vector<std::uint8_t>> take_data(std::uint32_t stream_id);

  // Sending.
  bool can_send(std::uint32_t stream_id, std::size_t length);
  void consume_send_credit(std::uint32_t stream_id, std::size_t length);

  // The state as it stands, for callers that report on it.
  std::int64_t connection_send_window() const { return connection_send_window_; }
  std::int64_t initial_stream_send_window() const { return initial_stream_send_window_; }
  std::optional<std::int64_t> stream_send_window(std::uint32_t stream_id) const;
  std::size_t queued_cost_total() const { return queued_total_; }
  std::size_t buffered() const { return receive_end_ - receive_begin_; }

 private:
  struct Stream {
    std::int64_t send_window;
    bool has_queue = false;
    std::deque<std::vector<std::uint8_t>> queue;
    std::size_t queued = 0;  // queued_cost of every block in the queue
  };

  Stream& stream(std::uint32_t stream_id);
  Result<Stream*> stream_named_by_peer(std::uint32_t stream_id);
  std::span<const std::uint8_t> unparsed() const;
  void consume(std::size_t size);

  Result<void> on_frame(Frame frame);
  void on_settings(const SettingsFrame& frame);
  void on_ping(const PingFrame& frame);
  Result<void> on_window_update(const WindowUpdateFrame& frame);
  Result<void> on_data(DataFrame frame);

  std::int64_t connection_send_window_ = default_window;
  std::int64_t initial_stream_send_window_ = default_window;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::size_t queued_total_ = 0;

  std::vector<std::uint8_t> receive_;
  std::size_t receive_begin_ = 0;
  std::size_t receive_end_ = 0;
  std::vector<std::uint8_t> output_;
};

}  // namespace tethra::xpc::http2
