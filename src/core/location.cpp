/*
 * Carries out one location command on a phone by whichever of two routes its iOS version calls
 * for. Setting and clearing prepare the command in both forms, as a CoreDevice action with its
 * input and as a step on the older service, because the version is known only once the shared
 * runner has a mounter session. The runner then either takes the classic route or makes the
 * developer tools ready, opens a tunnel, reads the phone's service table through it and invokes
 * the action. The first failing stage ends the command with its error.
 */
#include "core/location.hpp"

#include <asio/this_coro.hpp>

#include "core/classic_tools.hpp"
#include "core/developer_tools.hpp"
#include "core/ios_version.hpp"
#include "core/phones.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/simulate_location.hpp"
#include "tethra/tunnel/core_device_proxy.hpp"
#include "tethra/xpc/rsd.hpp"

namespace trovia {
namespace {

// The table is read over a stream inside the tunnel, so the tunnel must already be started. The
// handshake takes over the stream.
asio::awaitable<Result<tethra::RsdHandshake>> read_service_table(const tethra::TunnelHandle& tunnel,
                                                                 std::uint16_t rsd_port) {
  auto stream = co_await tunnel.connect(rsd_port);
  if (!stream) co_return std::unexpected(Error::io(stream.error()));
  auto table = co_await tethra::RsdHandshake::create(std::move(*stream));
  if (!table) co_return std::unexpected(Error(std::move(table.error())));
  co_return std::move(*table);
}

// Only translates the library's error type into this program's. An asio awaitable does not start
// until it is awaited, so the step runs here, and whatever it refers to must live until this
// coroutine ends.
asio::awaitable<Result<void>> device_step(asio::awaitable<tethra::Result<void>> step) {
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(Error(std::move(done.error())));
  co_return Result<void>{};
}

// The order matters: the phone can start the location service only once the developer image is
// mounted, so the tools are loaded before the connection is made. `service` stays in this frame
// while `classic` works on it by reference.
asio::awaitable<Result<void>> run_classic(tethra::TethraProvider& provider, tethra::ImageMounter mounter,
                                          ClassicStep classic) {
  auto tools_ready = co_await load_classic_developer_tools(std::move(mounter));
  if (!tools_ready) co_return tools_ready;
  auto service = co_await tethra::SimulateLocation::connect(provider);
  if (!service) co_return std::unexpected(Error(std::move(service.error())));
  auto done = co_await classic(*service);
  if (!done) co_return done;
  // The phone never answers: a clean shutdown is the only sign that all of it went out.
  auto closed = co_await service->close();
  if (!closed) co_return std::unexpected(Error(std::move(closed.error())));
  co_return Result<void>{};
}

}  // namespace

// `provider` is held by reference across every suspension, so the caller must keep it alive until
// the result is there; both commands below do so by holding the phone in their own frames while
// they await.
asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, std::string action,
                                                  tethra::plist::Dictionary input, ClassicStep classic) {
  // The mounter's lockdown session reads the phone's version, which decides the way in before
  // anything is downloaded or sent.
  auto mounter = co_await tethra::ImageMounter::connect(provider);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto path = location_path(mounter->product_version());
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The mounter is handed on instead of connecting a second time. Its version has been read by
  // now, which matters because it is moved from here.
  if (*path == LocationPath::Classic) co_return co_await run_classic(provider, std::move(*mounter), std::move(classic));

  // Success carries a flag: false means that the tools are not ready yet and must be loaded
  // through the tunnel further down, true that the second loading can be skipped.
  auto tools_ready = co_await load_developer_tools_via_lockdown(provider, std::move(*mounter));
  if (!tools_ready) co_return std::unexpected(std::move(tools_ready.error()));

  auto proxy = co_await tethra::CoreDeviceProxy::connect(provider);
  if (!proxy) co_return std::unexpected(Error(std::move(proxy.error())));
  // Read now because the next statement gives the proxy away.
  const std::uint16_t rsd_port = proxy->info().server_rsd_port;
  auto software_tunnel = std::move(*proxy).create_software_tunnel();
  if (!software_tunnel) co_return std::unexpected(Error(std::move(software_tunnel.error())));
  // The handle stays in this frame to the end, since the service table, the second loading and the
  // service connection all go through it.
  const tethra::TunnelHandle tunnel = std::move(*software_tunnel).start(co_await asio::this_coro::executor);

  auto table = co_await read_service_table(tunnel, rsd_port);
  if (!table) co_return std::unexpected(std::move(table.error()));

  if (!*tools_ready) {
    auto loaded = co_await load_developer_tools_via_rsd(provider, *table, tunnel);
    if (!loaded) co_return loaded;
  }

  auto client = co_await table->connect_xpc(std::string(tethra::core_device::location_service), tunnel);
  if (!client) co_return std::unexpected(Error(std::move(client.error())));
  tethra::core_device::CoreDeviceServiceClient service(std::move(*client));
  // The phone's output says nothing a caller needs: an accepted action is the whole answer.
  auto output = co_await service.invoke_inner(std::string(tethra::core_device::simulate_location_feature),
                                            std::move(action), std::move(input));
  if (!output) co_return std::unexpected(Error(std::move(output.error())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude) {
  auto phone = co_await provider(udid);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  tethra::plist::Dictionary input{{"latitude", latitude}, {"longitude", longitude}};
  // The coordinates are captured by value, so the step does not depend on this function's
  // parameters.
  ClassicStep classic = [latitude, longitude](tethra::SimulateLocation& service) {
    return device_step(service.set(latitude, longitude));
  };
  co_return co_await run_location_action(**phone, std::string(tethra::core_device::set_simulated_location_action),
                                         std::move(input), std::move(classic));
}

asio::awaitable<Result<void>> clear_location(std::string udid) {
  auto phone = co_await provider(udid);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  // Clearing needs no values, so this step captures nothing and the action below gets an empty
  // input.
  ClassicStep classic = [](tethra::SimulateLocation& service) { return device_step(service.clear()); };
  co_return co_await run_location_action(**phone, std::string(tethra::core_device::clear_simulated_location_action),
                                         tethra::plist::Dictionary{}, std::move(classic));
}

}  // namespace trovia
