#include "tethra/xpc/remote_xpc.hpp"

#include <utility>

#include "tethra/base/log.hpp"

namespace tethra::xpc {
namespace {

constexpr auto& logger = log::module<"tethra::xpc">;

// The opening's third message carries these bits; the phone expects them as they are.
constexpr std::uint32_t weird_flags = 0x00000201;

bool carries_nothing(const XPCMessage& message) {
  // A message without a body and one whose body is a dictionary with no keys both count as empty.
  // A body that is not a dictionary counts as content.
  if (!message.message) return true;
  auto dictionary = message.message->to_dictionary();
  return dictionary && dictionary->empty();
}

}  // namespace

Result<std::optional<XPCMessage>> decode_front_message(std::span<const std::uint8_t> buffer) {
  // The decoder refuses a body above XPCMessage::max_body_size as soon as the header is whole, so a
  // reassembly buffer never holds more than one message and one DATA payload.
  auto decoded = XPCMessage::decode(buffer);
  if (!decoded) return fail(std::move(decoded.error()));
  auto* message = std::get_if<XPCMessage>(&*decoded);
  if (!message) return std::optional<XPCMessage>{};
  return std::optional<XPCMessage>(std::move(*message));
}

asio::awaitable<Result<RemoteXpcClient>> RemoteXpcClient::connect(BoxedStream stream) {
  auto http = co_await http2::Http2Client::connect(std::move(stream));
  if (!http) co_return fail(std::move(http.error()));
  co_return RemoteXpcClient(std::move(*http));
}

asio::awaitable<Result<void>> RemoteXpcClient::send_frame(std::uint32_t stream, std::uint32_t flags,
                                                          const XPCObject* object) {
  auto frame = XPCMessage::encode(flags, object, message_id_);
  co_return co_await http_.send_data(stream, frame);
}

asio::awaitable<Result<void>> RemoteXpcClient::do_handshake() {
  // A stream has to be open before its first frame, so each open comes just ahead of the first
  // send on it. The first failure ends the opening and is returned as it is.
  if (auto opened = co_await http_.open_stream(root_channel); !opened) co_return opened;

  logger()->debug("Sending empty dictionary");
  const XPCObject empty_dictionary{XPCDictionary{}};
  if (auto sent = co_await send_frame(root_channel, XPCFlag::AlwaysSet, &empty_dictionary); !sent) co_return sent;

  logger()->debug("Opening reply stream");
  if (auto opened = co_await http_.open_stream(reply_channel); !opened) co_return opened;
  if (auto sent = co_await send_frame(reply_channel, XPCFlag::InitHandshake | XPCFlag::AlwaysSet, nullptr); !sent) {
    co_return sent;
  }

  logger()->debug("Sending weird flags");
  co_return co_await send_frame(root_channel, weird_flags, nullptr);
}

asio::awaitable<Result<void>> RemoteXpcClient::send_message(XPCObject message, bool wants_reply) {
  std::uint32_t flags = XPCFlag::AlwaysSet | XPCFlag::DataFlag;
  if (wants_reply) flags |= XPCFlag::WantingReply;
  co_return co_await send_frame(root_channel, flags, &message);
}

asio::awaitable<Result<plist::Value>> RemoteXpcClient::receive_message(std::uint32_t stream) {
  // A std::map node does not move while other streams' buffers come and go.
  std::vector<std::uint8_t>& buffer = reassembly_[stream];
  // The count belongs to one call and covers both empty DATA payloads and messages without
  // content. With a limit of 1024, the 1024th is still tolerated and the 1025th fails the call.
  std::size_t empty_reads = 0;
  const auto note_empty_read = [&]() -> Result<void> {
    if (++empty_reads <= max_empty_reads_per_reply) return {};
    logger()->error("Gave up on stream {} after {} messages without content", stream, max_empty_reads_per_reply);
    return fail(TethraError::unexpected_response("too many empty XPC messages while waiting for a reply"));
  };

  for (;;) {
    // Decoding comes before reading: if one payload held an empty dictionary and then the reply,
    // the second pass finds the reply here without waiting for the network.
    auto front = decode_front_message(buffer);
    if (!front) co_return fail(std::move(front.error()));
    if (!*front) {
      auto payload = co_await http_.next_data(stream);
      if (!payload) co_return fail(std::move(payload.error()));
      if (payload->empty()) {
        if (auto counted = note_empty_read(); !counted) co_return fail(std::move(counted.error()));
        continue;
      }
      buffer.insert(buffer.end(), payload->begin(), payload->end());
      continue;
    }
    // The message leaves the buffer before its content is looked at; otherwise a skipped one would
    // be decoded again on the next pass. The decoded message is used after this, so it must not
    // point into the buffer.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*front)->wire_size()));
    const XPCMessage& message = **front;
    if (carries_nothing(message)) {
      if (auto counted = note_empty_read(); !counted) co_return fail(std::move(counted.error()));
      continue;
    }
    co_return message.message->to_plist();
  }
}

}  // namespace tethra::xpc
