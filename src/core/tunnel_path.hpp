#pragma once
// The way in through the tunnel, one step per function: CoreDeviceProxy's handshake, the software
// tunnel over it, and the phone's service table read through the tunnel. A location link takes
// them in a row; the doctor stops after each and says which one the phone failed.
#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/services/rsd.hpp"

namespace trovia {

// The tunnel and the port on which the phone's service table answers inside it, as the
// handshake gave it. The handle keeps the tunnel alive: dropping every copy of it closes it.
struct OpenTunnel {
  tethra::TunnelHandle tunnel;
  std::uint16_t rsd_port = 0;
};

// CoreDeviceProxy started through lockdown, its CDTunnel handshake done. The provider is borrowed
// for the call.
asio::awaitable<Result<tethra::CoreDeviceProxy>> connect_core_device_proxy(tethra::TethraProvider& provider);

// The software tunnel over the proxy's connection, running on `executor`.
Result<OpenTunnel> open_software_tunnel(tethra::CoreDeviceProxy proxy, asio::any_io_executor executor);

// The service table, read on a connection of its own to the table's port, which is dropped after.
asio::awaitable<Result<tethra::RsdHandshake>> read_service_table(OpenTunnel tunnel);

}  // namespace trovia
