/*
 * Keeps the bookkeeping of one HTTP/2 connection without doing any I/O. Received bytes enter the
 * receive buffer through prepare_read and commit_read, handle_next_frame takes one frame off its
 * front, and the frame either moves a send window, queues a payload on its stream or appends an
 * answer to output_. Http2Client::pump drives this loop and, after each frame, writes and clears
 * that output. Sending runs against the same windows: can_send has to agree before
 * consume_send_credit takes the bytes off. Stream entries are created on first use and stay in the
 * map.
 */
#include "tethra/xpc/http2/connection_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/xpc/error.hpp"

namespace tethra::xpc::http2 {

namespace {

constexpr auto& logger = log::module<"tethra::xpc::http2">;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A buffer that once held a large frame is given back once it is empty again.
constexpr std::size_t kept_receive_capacity = 64 * 1024;

// Joins the lambdas into one callable, so that std::visit picks the handler by frame type in
// on_frame.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduced from an aggregate's bases only from LLVM 17 on; Apple clang 15 (LLVM 16) needs the guide.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Tests against the limit before adding, because signed overflow is undefined behaviour. With the
// window at max - 10 and a delta of 20, the window exceeds max - 20 and the result is max.
std::int64_t add_credit(std::int64_t window, std::int64_t delta) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (delta > 0 && window > max - delta) return max;
  if (delta < 0 && window < min - delta) return min;
  return window + delta;
}

// The sign is tested before the cast, since a negative window cast to unsigned would become huge
// and allow any length.
bool window_allows(std::int64_t window, std::size_t length) {
  return window >= 0 && static_cast<std::uint64_t>(window) >= length;
}

// Shifts by the difference, so bytes already sent stay counted. A window of 5535 left from 65535
// becomes 5535 + (16384 - 65535) = -43616 when the new initial size is 16384, and sending waits
// until updates lift it again.
std::int64_t adjust_for_initial_window(std::int64_t window, std::int64_t old_initial, std::uint32_t new_initial) {
  return add_credit(window, static_cast<std::int64_t>(new_initial) - old_initial);
}

std::size_t queued_cost(std::size_t payload) { return payload + queued_block_overhead; }

bool is_connection_gone(const TethraError& error) {
  // Exceeded queue and stream limits share this error kind, so only the text tells a closed
  // connection from them. Http2Client builds its end-of-stream error from the same constant.
  if (error.kind() == TethraError::Kind::UnexpectedResponse) return error.text() == connection_closed_text;
  return error.detail<XpcError>() && error.detail<XpcError>()->kind == XpcErrorKind::HttpGoAway;
}

std::vector<std::uint8_t> ConnectionState::opening_bytes() {
  std::vector<std::uint8_t> out(preface.begin(), preface.end());
  const SettingsFrame settings{
      .settings = {{SettingKind::MaxConcurrentStreams, advertised_max_concurrent_streams},
                   {SettingKind::InitialWindowSize, advertised_window}},
      .stream_id = 0,
      .flags = 0,
  };
  const auto settings_bytes = settings.serialize();
  out.insert(out.end(), settings_bytes.begin(), settings_bytes.end());
  // Only SETTINGS moves the stream windows; the connection window needs its own update.
  const auto update = WindowUpdateFrame{.increment = advertised_window - default_window, .stream_id = 0}.serialize();
  out.insert(out.end(), update.begin(), update.end());
  return out;
}

// Returns writable space behind the unparsed bytes. These move to the front only when the tail is
// too short, which avoids a copy on most calls and growth where moving suffices. The move or the
// resize can invalidate spans from unparsed() or an earlier call.
std::span<std::uint8_t> ConnectionState::prepare_read(std::size_t size) {
  if (receive_begin_ > 0 && receive_.size() - receive_end_ < size) {
    std::memmove(receive_.data(), receive_.data() + receive_begin_, buffered());
    receive_end_ -= receive_begin_;
    receive_begin_ = 0;
  }
  if (receive_.size() < receive_end_ + size) receive_.resize(receive_end_ + size);
  return std::span(receive_).subspan(receive_end_, size);
}

// Clamped, so the end mark can't pass the buffer even if the size exceeds what was prepared.
void ConnectionState::commit_read(std::size_t size) { receive_end_ += std::min(size, receive_.size() - receive_end_); }

void ConnectionState::feed(std::span<const std::uint8_t> bytes) {
  auto space = prepare_read(bytes.size());
  std::copy(bytes.begin(), bytes.end(), space.begin());
  commit_read(bytes.size());
}

std::span<const std::uint8_t> ConnectionState::unparsed() const {
  return std::span(receive_).subspan(receive_begin_, buffered());
}

// Resetting both marks once everything is parsed lets the next read start at the front without
// moving bytes.
void ConnectionState::consume(std::size_t size) {
  receive_begin_ += size;
  if (receive_begin_ != receive_end_) return;
  receive_begin_ = receive_end_ = 0;
  if (receive_.capacity() > kept_receive_capacity) std::vector<std::uint8_t>().swap(receive_);
}

Result<bool> ConnectionState::handle_next_frame() {
  auto parsed = parse_frame(unparsed());
  if (!parsed) return fail(std::move(parsed.error()));
  if (!*parsed) return false;
  // Consumed before handling, so a frame whose handler fails is already gone from the buffer. This
  // may free the buffer, so a parsed frame must own its contents and not point into it.
  consume((*parsed)->size);
  if (auto handled = on_frame(std::move((*parsed)->frame)); !handled) return fail(std::move(handled.error()));
  return true;
}

Result<void> ConnectionState::on_frame(Frame frame) {
  return std::visit(
      Overloaded{
          [&](const SettingsFrame& f) -> Result<void> {
            on_settings(f);
            return {};
          },
          [&](const WindowUpdateFrame& f) { return on_window_update(f); },
          [&](const HeadersFrame&) -> Result<void> { return {}; },
          [&](DataFrame& f) { return on_data(std::move(f)); },
          [&](const StreamReset&) -> Result<void> {
            // A reset of whichever stream fails the whole call, not just that stream.
            return fail(to_error(XpcError{XpcErrorKind::HttpStreamReset, 0, {}}));
          },
          [&](const PingFrame& f) -> Result<void> {
            on_ping(f);
            return {};
          },
          [&](const IgnoredFrame& f) -> Result<void> {
            logger()->debug("Ignored HTTP/2 frame of type {}", f.type);
            return {};
          },
      },
      frame);
}

void ConnectionState::on_settings(const SettingsFrame& frame) {
  if (frame.flags & frame_flag::ack) return;
  // If the setting occurs twice in one frame, each value is applied as a change from the one
  // before. Existing streams must be shifted before the initial size is overwritten, since the
  // shift needs the old value. The connection window isn't affected by SETTINGS.
  for (const Setting& setting : frame.settings) {
    if (setting.kind != SettingKind::InitialWindowSize) continue;
    for (auto& [id, s] : streams_) {
      s.send_window = adjust_for_initial_window(s.send_window, initial_stream_send_window_, setting.value);
    }
    initial_stream_send_window_ = setting.value;
  }
  const auto ack = SettingsFrame{.settings = {}, .stream_id = frame.stream_id, .flags = frame_flag::ack}.serialize();
  output_.insert(output_.end(), ack.begin(), ack.end());
}

void ConnectionState::on_ping(const PingFrame& frame) {
  // RFC 9113 section 6.7: "An endpoint MUST NOT respond to PING frames containing this flag."
  if (frame.ack) return;
  // RFC 9113 section 6.7: "Receivers of a PING frame that does not include an ACK flag MUST send
  // a PING frame with the ACK flag set in response, with an identical frame payload."
  const auto answer = PingFrame{.opaque = frame.opaque, .ack = true}.serialize();
  output_.insert(output_.end(), answer.begin(), answer.end());
}

Result<void> ConnectionState::on_window_update(const WindowUpdateFrame& frame) {
  // Stream 0 stands for the connection as a whole.
  if (frame.stream_id == 0) {
    connection_send_window_ = add_credit(connection_send_window_, frame.increment);
    return {};
  }
  auto target = stream_named_by_peer(frame.stream_id);
  if (!target) return fail(std::move(target.error()));
  (*target)->send_window = add_credit((*target)->send_window, frame.increment);
  return {};
}

Result<void> ConnectionState::on_data(DataFrame frame) {
  const std::size_t length = frame.payload.size();
  logger()->debug("Got data frame for {} with {} bytes", frame.stream_id, length);
  auto found = stream_named_by_peer(frame.stream_id);
  if (!found) return fail(std::move(found.error()));
  Stream& target = **found;

  const std::size_t cost = queued_cost(length);
  // Checked before anything is stored, so a refused frame leaves the totals unchanged. A full
  // 16384-byte payload costs 16448, so 255 of them fit in a stream's 4 MiB and the 256th fails;
  // empty payloads cost 64 each, so 65536 fit.
  if (target.queued + cost > max_queued_per_stream) {
    return fail(TethraError::unexpected_response(fmt::format(
        "HTTP/2 stream {} holds more than {} bytes received and not taken", frame.stream_id, max_queued_per_stream)));
  }
  if (queued_total_ + cost > max_queued_per_connection) {
    return fail(TethraError::unexpected_response(
        fmt::format("HTTP/2 connection holds more than {} bytes received and not taken", max_queued_per_connection)));
  }
  // Data for a stream nobody has opened or read from is still kept for a later take_data; the flag
  // limits the warning to the first such frame.
  if (!target.has_queue) {
    logger()->warn("Received message for stream ID {} not in cache", frame.stream_id);
    target.has_queue = true;
  }
  target.queue.push_back(std::move(frame.payload));
  target.queued += cost;
  queued_total_ += cost;

  // Handing the credit back at once keeps both receive windows at their advertised size.
  if (length == 0) return {};
  const auto increment = static_cast<std::uint32_t>(length);
  // DATA counts against both the connection window (id 0) and the stream's own, so each gets its
  // update.
  for (std::uint32_t id : {std::uint32_t{0}, frame.stream_id}) {
    const auto update = WindowUpdateFrame{.increment = increment, .stream_id = id}.serialize();
    output_.insert(output_.end(), update.begin(), update.end());
  }
  return {};
}

ConnectionState::Stream& ConnectionState::stream(std::uint32_t stream_id) {
  // Looked up first: a Stream made only to be thrown away allocates its queue's blocks, and this
  // runs for every frame sent and received.
  if (auto it = streams_.find(stream_id); it != streams_.end()) return it->second;
  // A new stream starts from the latest initial size the peer announced. References to map
  // elements survive rehashing, so the pointer handed out by stream_named_by_peer stays valid as
  // further streams are added.
  return streams_.emplace(stream_id, Stream{.send_window = initial_stream_send_window_, .has_queue = false, .queue = {}, .queued = 0}).first->second;
}

// The limit applies to new ids only; a known stream still passes when the map is full. Streams
// that our own side names go through stream() and aren't refused.
Result<ConnectionState::Stream*> ConnectionState::stream_named_by_peer(std::uint32_t stream_id) {
  if (!streams_.contains(stream_id) && streams_.size() >= max_streams) {
    return fail(TethraError::unexpected_response(fmt::format("HTTP/2 peer named more than {} streams", max_streams)));
  }
  return &stream(stream_id);
}

void ConnectionState::open_stream(std::uint32_t stream_id) { stream(stream_id).has_queue = true; }

std::optional<std::vector<std::uint8_t>> ConnectionState::take_data(std::uint32_t stream_id) {
  Stream& s = stream(stream_id);
  s.has_queue = true;
  // Nothing queued gives nullopt, whereas an empty DATA frame gives an empty vector.
  if (s.queue.empty()) return std::nullopt;
  std::vector<std::uint8_t> block = std::move(s.queue.front());
  s.queue.pop_front();
  // Must be computed from the same size as in on_data, or the two totals drift and the limits lose
  // their meaning.
  const std::size_t cost = queued_cost(block.size());
  s.queued -= cost;
  queued_total_ -= cost;
  return block;
}

// Not const, because asking about an unknown stream creates its entry.
bool ConnectionState::can_send(std::uint32_t stream_id, std::size_t length) {
  return window_allows(connection_send_window_, length) && window_allows(stream(stream_id).send_window, length);
}

// Doesn't check the windows itself: without a preceding can_send for the same length they could go
// negative.
void ConnectionState::consume_send_credit(std::uint32_t stream_id, std::size_t length) {
  const auto used = static_cast<std::int64_t>(length);
  connection_send_window_ = add_credit(connection_send_window_, -used);
  Stream& s = stream(stream_id);
  s.send_window = add_credit(s.send_window, -used);
}

// Looks up without creating an entry, so reporting doesn't change the state.
std::optional<std::int64_t> ConnectionState::stream_send_window(std::uint32_t stream_id) const {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return std::nullopt;
  return it->second.send_window;
}

}  // namespace tethra::xpc::http2
