#include "core/tunnel_path.hpp"

#include <utility>

namespace trovia {

asio::awaitable<Result<tethra::CoreDeviceProxy>> connect_core_device_proxy(tethra::TethraProvider& provider) {
  auto proxy = co_await tethra::CoreDeviceProxy::connect(provider);
  if (!proxy) co_return std::unexpected(Error(std::move(proxy.error())));
  co_return std::move(*proxy);
}

Result<OpenTunnel> open_software_tunnel(tethra::CoreDeviceProxy proxy, asio::any_io_executor executor) {
  const std::uint16_t rsd_port = proxy.info().server_rsd_port;
  auto software_tunnel = std::move(proxy).create_software_tunnel();
  if (!software_tunnel) return std::unexpected(Error(std::move(software_tunnel.error())));
  return OpenTunnel{std::move(*software_tunnel).start(std::move(executor)), rsd_port};
}

asio::awaitable<Result<tethra::RsdHandshake>> read_service_table(OpenTunnel tunnel) {
  auto stream = co_await tunnel.tunnel.connect(tunnel.rsd_port);
  if (!stream) co_return std::unexpected(Error::io(stream.error()));
  auto table = co_await tethra::RsdHandshake::create(std::move(*stream));
  if (!table) co_return std::unexpected(Error(std::move(table.error())));
  co_return std::move(*table);
}

}  // namespace trovia
