#include "remote/http2_server.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim.hpp"

namespace phone_sim::remote {

namespace {

// A steady clock, since the values only serve to measure intervals and must not jump when the
// system time is changed.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Cuts bytes into the given frame sizes; what is left goes as one piece.
std::vector<std::string> pieces(const std::string& bytes, const std::vector<std::size_t>& split) {
  // Ten bytes with split {3, 0, 4} give pieces of 3, 1, 4 and 2: a zero counts as 1 so that every
  // step moves on. Sizes beyond the end are ignored, and empty input gives no pieces.
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t size : split) {
    if (at >= bytes.size()) break;
    size = std::max<std::size_t>(size, 1);
    out.push_back(bytes.substr(at, size));
    at += size;
  }
  if (at < bytes.size()) out.push_back(bytes.substr(at));
  return out;
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// A frame's 9-byte header and payload, for the frames written past libnghttp2.
std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

}  // namespace

// Missing keys keep the struct's defaults; a value of the wrong JSON type throws.
Http2Settings Http2Settings::from(const Json& knobs) {
  Http2Settings s;
  s.max_concurrent_streams = knobs.value("max_concurrent_streams", s.max_concurrent_streams);
  s.initial_window_size = knobs.value("initial_window_size", s.initial_window_size);
  s.hold_window_updates_ms = knobs.value("hold_window_updates_ms", 0);
  return s;
}

ReplyFaults ReplyFaults::from(const Json& knobs) {
  ReplyFaults f;
  f.empty_before = knobs.value("empty_before_reply", 0);
  f.objectless_before = knobs.value("objectless_before_reply", 0);
  f.split = knobs.value("split_reply", std::vector<std::size_t>{});
  if (knobs.contains("goaway")) f.goaway = knobs["goaway"].get<std::string>();
  f.reset = knobs.value("reset_stream", false);
  f.before_reply_frames = knobs.value("before_reply_frames", std::vector<std::string>{});
  f.close = knobs.value("close", false);
  f.stall = knobs.value("stall", false);
  f.delay_ms = knobs.value("delay_ms", 0);
  if (knobs.contains("xpc_base64")) f.xpc_bytes = base64_decode(knobs["xpc_base64"].get<std::string>());
  if (knobs.contains("raw_base64")) f.raw_bytes = base64_decode(knobs["raw_base64"].get<std::string>());
  return f;
}

struct Callbacks {
  static XpcConnection& self(void* user) { return *static_cast<XpcConnection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    self(user).streams_[frame->hd.stream_id];
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user) {
    XpcConnection& c = self(user);
    if (c.settings_.hold_window_updates_ms > 0) {
      c.held_credit_.emplace_back(stream_id, length);
      // Only the first held chunk starts the clock, so later chunks do not push the return of
      // credit further away.
      if (c.held_since_ms_ < 0) c.held_since_ms_ = now_ms();
    }
    auto& stream = c.streams_[stream_id];
    stream.received.append(reinterpret_cast<const char*>(data), length);
    // DATA chunks need not match message boundaries, so this repeats until no whole message is
    // left. A chunk with one and a half messages adds one to pending_ and leaves the half in
    // received for the next chunk.
    for (;;) {
      auto decoded = xpc::decode_message(stream.received);
      if (!decoded) {
        c.failure_ = "stream " + std::to_string(stream_id) + ": " + decoded.error();
        // Only queues the GOAWAY. Returning 0 keeps the session usable so that run can still send
        // it before failure_ ends the loop.
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      // An empty result is not an error: the message is incomplete and needs more bytes.
      if (!*decoded) return 0;
      c.pending_.push_back({static_cast<std::uint32_t>(stream_id), std::move((*decoded)->message)});
      stream.received.erase(0, (*decoded)->size);
    }
  }

  // Hands out the stream's queued pieces, one DATA frame each; the stream never ends.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    XpcConnection& c = self(user);
    if (!c.events_ || !(frame->hd.flags & NGHTTP2_FLAG_ACK)) return 0;
    if (frame->hd.type == NGHTTP2_PING) {
      c.events_({{"event", "ping_ack"}, {"opaque", hex(frame->ping.opaque_data, sizeof frame->ping.opaque_data)}});
    } else if (frame->hd.type == NGHTTP2_SETTINGS) {
      c.events_({{"event", "settings_ack"}});
    }
    return 0;
  }

  // Hands out the stream's queued pieces, one DATA frame each; the stream never ends.
  static ssize_t read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t*, nghttp2_data_source*, void* user) {
    auto& stream = self(user).streams_[stream_id];
    // Deferring makes libnghttp2 stop asking for this stream. The flag tells send_bytes that it
    // must resume the stream; without that, later pieces would stay queued.
    if (stream.queued.empty()) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::string& front = stream.queued.front();
    // length is the most this frame may carry. A piece of 20000 bytes with a length of 16384 goes
    // out as 16384, and the remaining 3616 stay at the front for the next call.
    std::size_t n = std::min(length, front.size());
    std::memcpy(buffer, front.data(), n);
    if (n == front.size()) stream.queued.pop_front();
    else front.erase(0, n);
    return static_cast<ssize_t>(n);
  }
};

XpcConnection::XpcConnection(int fd, const Http2Settings& settings, EventSink events)
    : fd_(fd), settings_(settings), events_(std::move(events)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_http_messaging(option, 1);
  if (settings_.hold_window_updates_ms > 0) nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window_size},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 2);
}

XpcConnection::~XpcConnection() { nghttp2_session_del(session_); }

std::string XpcConnection::serve(int fd, const Http2Settings& settings, Handler handler, EventSink events) {
  XpcConnection connection(fd, settings, std::move(events));
  return connection.run(handler);
}

void XpcConnection::send(std::uint32_t stream_id, const xpc::Message& message, const std::vector<std::size_t>& split) {
  send_bytes(stream_id, xpc::encode(message), split);
}

// Queues the bytes and makes sure libnghttp2 will ask for them. The first call on a stream submits
// the response with its data source; later calls resume that source if it ran dry. If it is still
// active, it finds the new pieces by itself.
void XpcConnection::send_bytes(std::uint32_t stream_id, const std::string& bytes,
                               const std::vector<std::size_t>& split) {
  auto id = static_cast<std::int32_t>(stream_id);
  auto& stream = streams_[id];
  for (auto& piece : pieces(bytes, split)) stream.queued.push_back(std::move(piece));
  if (!stream.responded) {
    stream.responded = true;
    nghttp2_data_provider provider{};
    provider.read_callback = Callbacks::read_data;
    nghttp2_submit_response(session_, id, nullptr, 0, &provider);
  } else if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

void XpcConnection::reply(std::uint32_t stream, const xpc::Message& message, const ReplyFaults& faults) {
  if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  if (faults.stall) stall_forever();
  for (int i = 0; i < faults.empty_before; ++i) {
    send(stream, {message.flags, xpc::Object{xpc::Entries{}}, message.id});
  }
  for (int i = 0; i < faults.objectless_before; ++i) send(stream, {xpc::always_set, std::nullopt, message.id});
  for (const auto& kind : faults.before_reply_frames) send_frame(kind, stream);
  if (faults.goaway) goaway(*faults.goaway);
  else if (faults.reset) reset(stream);
  else if (faults.raw_bytes) {
    send_raw(*faults.raw_bytes);
    if (faults.close) close();
  } else if (faults.close) close();
  else if (faults.xpc_bytes) send_bytes(stream, *faults.xpc_bytes, faults.split);
  else send(stream, message, faults.split);
}

// Names the last stream the session processed and reports no error, so the client sees an orderly
// shutdown. The connection then ends after the next flush.
void XpcConnection::goaway(const std::string& text) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  closing_ = true;
}

// Ends this stream only; the connection goes on serving the others.
void XpcConnection::reset(std::uint32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, static_cast<std::int32_t>(stream), NGHTTP2_CANCEL);
}

void XpcConnection::send_frame(const std::string& kind, std::uint32_t stream) {
  int submitted = 0;
  if (kind == "ping") {
    submitted = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, ping_opaque);
  } else if (kind == "settings_unknown") {
    // Settings a phone never sends, with values libnghttp2 accepts; SETTINGS_NO_RFC7540_PRIORITIES
    // may only stay at the 0 it had since the first SETTINGS.
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},     {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 0},
    };
    submitted = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  } else if (kind == "priority") {
    nghttp2_priority_spec weight;
    nghttp2_priority_spec_init(&weight, 0, 32, 0);
    submitted = nghttp2_submit_priority(session_, NGHTTP2_FLAG_NONE, static_cast<std::int32_t>(stream), &weight);
  } else if (kind == "unknown_type") {
    // No frame type 0xA is defined; libnghttp2 builds only the types it knows.
    send_raw(raw_frame(0xA, 0x0, 0, "sim"));
  } else if (kind == "push_promise") {
    // Stream 2 promised on the reply's stream, END_HEADERS and an empty header block, written
    // past libnghttp2 so that it reserves no stream of its own to serve.
    send_raw(raw_frame(NGHTTP2_PUSH_PROMISE, NGHTTP2_FLAG_END_HEADERS, stream, std::string("\0\0\0\x02", 4)));
  } else {
    failure_ = "unknown before_reply_frames entry: " + kind;
  }
  if (submitted != 0) failure_ = "nghttp2 refused the " + kind + " frame: " + nghttp2_strerror(submitted);
}

// Messages already waiting still reach the handler, since run looks at the flag only after
// pending_ is empty and the output is flushed.
void XpcConnection::close() { closing_ = true; }

// Flushes first so the bytes follow earlier frames in order. The session does not know about them,
// so its own state stays as if they had not been sent.
void XpcConnection::send_raw(const std::string& bytes) {
  if (!flush()) return;
  for (std::size_t done = 0; done < bytes.size();) {
    // With MSG_NOSIGNAL a client that has gone gives an error here instead of a SIGPIPE, which by
    // default would kill the process.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

bool XpcConnection::flush() {
  // Every frame that is ready goes out in one write: libnghttp2 hands them over one at a time, and
  // a write per frame would leave the reply's DATA behind its HEADERS in Nagle's queue until the
  // client acknowledged the HEADERS.
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failure_ = std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n));
      return false;
    }
    if (n == 0) break;
    // Copied at once, because libnghttp2's buffer is only valid until the next mem_send call.
    out.insert(out.end(), data, data + n);
  }
  // send may take only part of the buffer, so the loop continues from what was accepted.
  for (std::size_t done = 0; done < out.size();) {
    ssize_t w = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failure_ = "write failed";
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Lets libnghttp2 queue the WINDOW_UPDATE frames, which leave with the next flush. Resetting the
// time to -1 switches off the poll timeout until new DATA arrives.
void XpcConnection::return_held_credit() {
  for (auto [stream, length] : held_credit_) nghttp2_session_consume(session_, stream, length);
  held_credit_.clear();
  held_since_ms_ = -1;
}

// Each round handles messages, flushes, checks for an end, then waits for input. Flushing before
// poll matters: a client waiting for an unsent reply would send nothing, and both sides would
// hang.
std::string XpcConnection::run(const Handler& handler) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    while (!pending_.empty()) {
      // The batch is moved out so that the loop walks a vector nothing else can change; the clear
      // gives pending_ a known empty state after the move.
      std::vector<Pending> batch = std::move(pending_);
      pending_.clear();
      for (const auto& p : batch) handler(*this, p.stream, p.message);
    }
    if (!flush()) return failure_;
    if (closing_ || !failure_.empty()) break;
    // True once the session has nothing left to read or write, as after a finished GOAWAY.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return "session over";

    int timeout = -1;
    if (held_since_ms_ >= 0) {
      // Credit held since 1000 with a hold of 500 at time 1200 waits 300 ms. An overdue time
      // becomes 0, because a negative timeout would make poll wait without limit.
      timeout = static_cast<int>(std::max<std::int64_t>(0, held_since_ms_ + settings_.hold_window_updates_ms - now_ms()));
    }
    pollfd fd{fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout can only happen while credit is held; going round again flushes the window
    // updates.
    if (ready == 0) {
      return_held_credit();
      continue;
    }
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? "client closed" : "read failed";
    // Runs the callbacks, which fill pending_ for the next round.
    ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(n));
    if (used < 0) return std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(used));
  }
  // Hang up in good order: our FIN after what was queued, then wait for the client to go, so the
  // last frames are not lost to a reset for unread bytes.
  ::shutdown(fd_, SHUT_WR);
  pollfd fd{fd_, POLLIN, 0};
  // One limit of 5 seconds for the whole wait, not per read, so a client that keeps sending cannot
  // prolong it. What it sends is read and discarded.
  auto deadline = now_ms() + 5000;
  while (now_ms() < deadline && ::poll(&fd, 1, static_cast<int>(deadline - now_ms())) > 0) {
    if (::recv(fd_, buffer.data(), buffer.size(), 0) <= 0) break;
  }
  // A recorded failure takes precedence; without one, the loop ended because closing_ was set.
  return failure_.empty() ? "phone hung up" : failure_;
}

}  // namespace phone_sim::remote
