// Arbitrary bytes as a daemon reply: the packet header, the property-list body, and each reading
// of the reply that the client makes, the messages of a listening connection included.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/device_event.hpp"
#include "tethra/usbmuxd/raw_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto step = tethra::usbmuxd::decode_reply(std::span(data, size));
  if (!step) return 0;
  const auto* reply = std::get_if<tethra::usbmuxd::DecodedReply>(&*step);
  if (reply == nullptr) return 0;
  (void)tethra::usbmuxd::devices_from_reply(reply->dictionary);
  (void)tethra::usbmuxd::connect_result(reply->dictionary);
  (void)tethra::usbmuxd::pair_record_from_reply(reply->dictionary);
  (void)tethra::usbmuxd::listen_result(reply->dictionary);
  if (auto event = tethra::usbmuxd::device_event_from_message(reply->dictionary); event && *event) {
    (void)tethra::usbmuxd::describe(**event);
  }
  return 0;
}
