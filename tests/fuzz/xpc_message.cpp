// An XPC message frame at the front of arbitrary bytes, as the RemoteXPC reader sees its buffer:
// through the reader's own step (a message, more bytes needed, or an error) and the codec under it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "tethra/xpc/format.hpp"
#include "tethra/xpc/remote_xpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto front = tethra::xpc::decode_front_message(std::span(data, size));
  if (front && *front && (*front)->wire_size() > size) __builtin_trap();
  auto decoded = tethra::xpc::XPCMessage::decode(std::span(data, size));
  // The reader's step and the codec agree on error, waiting and message.
  if (front.has_value() != decoded.has_value()) __builtin_trap();
  if (!decoded) return 0;
  const auto* message = std::get_if<tethra::xpc::XPCMessage>(&*decoded);
  if (front->has_value() != (message != nullptr)) __builtin_trap();
  if (!message) {
    if (std::get<tethra::xpc::Incomplete>(*decoded).needed <= size) __builtin_trap();
    return 0;
  }
  if (message->wire_size() > size) __builtin_trap();
  const auto encoded = message->encode(*message->message_id);
  auto again = tethra::xpc::XPCMessage::decode(encoded);
  const auto* whole = again ? std::get_if<tethra::xpc::XPCMessage>(&*again) : nullptr;
  if (!whole || whole->encode(*whole->message_id) != encoded) __builtin_trap();
  if (message->message) (void)message->message->to_plist();
  return 0;
}
