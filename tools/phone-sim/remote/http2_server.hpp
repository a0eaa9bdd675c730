#pragma once
// The phone's end of a RemoteXPC connection: HTTP/2 through libnghttp2 as a server, XPC message
// frames reassembled per stream with the simulator's own codec. A service gets every decoded
// message with the stream it came on, and answers on any stream the client opened.
//
// The session runs without HTTP messaging (the client's HEADERS carry no header fields at all)
// and announces only what a phone announces: SETTINGS_MAX_CONCURRENT_STREAMS and
// SETTINGS_INITIAL_WINDOW_SIZE. libnghttp2 sends DATA on a stream only after response HEADERS,
// so the first message on a stream goes out behind an empty header list.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plist_json.hpp"
#include "remote/xpc.hpp"

struct nghttp2_session;

namespace phone_sim::remote {

// The connection-wide knobs of a scenario's service object.
struct Http2Settings {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window_size = 1048576;
  // Credit for the client's DATA is returned only this long after the first byte that used it,
  // so a client that sends more than its window must wait for WINDOW_UPDATE.
  int hold_window_updates_ms = 0;

  static Http2Settings from(const Json& knobs);
};

// What a service does around one reply, from the same scenario object.
struct ReplyFaults {
  int empty_before = 0;        // messages holding an empty dictionary, sent first
  int objectless_before = 0;   // messages without an object, sent first
  std::vector<std::size_t> split;  // DATA frame sizes for the start of the reply's bytes
  std::optional<std::string> goaway;  // GOAWAY with this debug text instead of the reply
  bool reset = false;          // RST_STREAM on the reply's stream instead of the reply
  // Frames sent after the fillers and before the reply (or the fault that replaces it), in
  // order: "ping", "settings_unknown", "priority", "unknown_type", "push_promise".
  std::vector<std::string> before_reply_frames;
  bool close = false;          // hang up instead of replying
  bool stall = false;          // never reply
  int delay_ms = 0;
  std::optional<std::string> xpc_bytes;  // these bytes as the reply's DATA instead of the message
  std::optional<std::string> raw_bytes;  // these bytes on the socket instead of the reply, past libnghttp2

  static ReplyFaults from(const Json& knobs);
};

// The 8 bytes of every PING the phone sends, so that a test can see them come back.
inline constexpr std::uint8_t ping_opaque[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

class XpcConnection {
 public:
  using Handler = std::function<void(XpcConnection&, std::uint32_t stream, const xpc::Message&)>;
  // Takes the connection's events ({"event": "ping_ack", "opaque": hex}, {"event": "settings_ack"}),
  // for the record.
  using EventSink = std::function<void(Json)>;

  // Serves the connection on fd until the client leaves or the service hangs up. Messages
  // without an object or with an empty dictionary (the client's opening) reach the handler too.
  // Returns what ended it, for the log.
  static std::string serve(int fd, const Http2Settings& settings, Handler handler, EventSink events = {});

  void send(std::uint32_t stream, const xpc::Message& message, const std::vector<std::size_t>& split = {});
  void send_bytes(std::uint32_t stream, const std::string& bytes, const std::vector<std::size_t>& split = {});
  // The reply as the faults say: filler messages first, then the reply, or a fault instead.
  void reply(std::uint32_t stream, const xpc::Message& message, const ReplyFaults& faults);
  void goaway(const std::string& text);
  void reset(std::uint32_t stream);
  // One of the frames of ReplyFaults::before_reply_frames; the reply's stream carries the
  // stream-bound ones.
  void send_frame(const std::string& kind, std::uint32_t stream);
  // Writes bytes straight to the socket once libnghttp2's queue has gone out.
  void send_raw(const std::string& bytes);
  // Ends the connection once what is queued has gone out.
  void close();

  XpcConnection(const XpcConnection&) = delete;
  XpcConnection& operator=(const XpcConnection&) = delete;
  ~XpcConnection();

 private:
  struct Stream {
    std::string received;           // bytes that do not yet form a whole message
    std::deque<std::string> queued;  // outgoing pieces, one DATA frame at most each
    bool responded = false;         // response HEADERS submitted
    bool deferred = false;          // the data source waits for queued bytes
  };
  struct Pending {
    std::uint32_t stream;
    xpc::Message message;
  };

  XpcConnection(int fd, const Http2Settings& settings, EventSink events);
  std::string run(const Handler& handler);
  bool flush();
  void return_held_credit();

  friend struct Callbacks;
  int fd_;
  Http2Settings settings_;
  EventSink events_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<Pending> pending_;
  std::string failure_;
  bool closing_ = false;
  std::vector<std::pair<std::int32_t, std::size_t>> held_credit_;
  std::int64_t held_since_ms_ = -1;
};

}  // namespace phone_sim::remote
