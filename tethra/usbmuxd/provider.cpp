/*
 * Reaches a phone by opening a fresh daemon connection for each request, so a failure to open one
 * is returned before any request is sent.
 */
#include "tethra/usbmuxd/provider.hpp"

#include <fmt/format.h>

namespace tethra::usbmuxd {

asio::awaitable<Result<Tethra>> UsbmuxdProvider::connect(std::uint16_t port) {
  auto connection = co_await addr_.open_connection(tag_);
  if (!connection) co_return fail(std::move(connection.error()));
  // connect_to_device consumes the connection, hence the move; the local object stays alive in the
  // coroutine frame until the await ends.
  co_return co_await std::move(*connection).connect_to_device(device_id_, port, label_);
}

asio::awaitable<Result<PairingFile>> UsbmuxdProvider::get_pairing_file() {
  auto connection = co_await addr_.open_connection(tag_);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await connection->get_pair_record(udid_);
}

std::string UsbmuxdProvider::describe() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {:?}, device_id: {}, label: {:?} }}", addr_.describe(),
                     tag_, udid_, device_id_, label_);
}

// device_id is passed twice on purpose, first as the tag and then as the device number.
UsbmuxdProvider make_provider(const UsbmuxdDevice& device, UsbmuxdAddr addr, std::string label) {
  return UsbmuxdProvider(std::move(addr), device.device_id, device.udid, device.device_id, std::move(label));
}

}  // namespace tethra::usbmuxd
