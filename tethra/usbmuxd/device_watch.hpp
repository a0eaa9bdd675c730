#pragma once
// A connection to the daemon that reports devices as they come and go, so that a long-lived
// holder of a phone learns at once that it went away and when it is back, without polling.
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/base/result.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/device_event.hpp"

namespace tethra::usbmuxd {

class DeviceWatch {
 public:
  // Opens a connection of its own and listens on it. The daemon then reports every device it
  // already knows as Attached before any change. label goes to the daemon as the program's name.
  static asio::awaitable<Result<DeviceWatch>> open(UsbmuxdAddr addr, std::string label);
  // Listens on a connection already open (an in-memory one in tests).
  static asio::awaitable<Result<DeviceWatch>> start(UsbmuxdConnection connection, std::string label);

  // The next event, a Detached one with the udid of the device when the watch saw it attached.
  // Cancelling the awaiting coroutine ends the wait at once; so does the daemon hanging up. After
  // a failure of the socket the watch is closed and every later call fails at once
  // (NoEstablishedConnection): open a new one.
  asio::awaitable<Result<DeviceEvent>> next();

  // The devices attached as far as the events told so far, in the order they came. A phone can
  // be listed twice (by USB and over the network), under two device numbers.
  const std::vector<UsbmuxdDevice>& attached() const { return attached_; }

 private:
  explicit DeviceWatch(UsbmuxdConnection connection) : connection_(std::move(connection)) {}
  void note(DeviceEvent& event);

  UsbmuxdConnection connection_;
  std::vector<UsbmuxdDevice> attached_;
};

}  // namespace tethra::usbmuxd
