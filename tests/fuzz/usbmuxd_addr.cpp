// The daemon's address as the user's environment names it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tethra/usbmuxd/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = tethra::usbmuxd::UsbmuxdAddr::parse(text);
  if (!addr) return 0;
  // An accepted address must name something to connect to: a host with a nonzero port, or a socket
  // path that is not empty. Text that parse refuses is a normal outcome and ends the run above.
  if (const auto* tcp = std::get_if<tethra::usbmuxd::UsbmuxdAddr::TcpSocket>(&addr->value)) {
    if (tcp->host.empty() || tcp->port == 0) __builtin_trap();
  } else if (std::get<tethra::usbmuxd::UsbmuxdAddr::UnixSocket>(addr->value).path.empty()) {
    __builtin_trap();
  }
  (void)addr->describe();
  return 0;
}
