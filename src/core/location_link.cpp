#include "core/location_link.hpp"

#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/classic_tools.hpp"
#include "core/developer_tools.hpp"
#include "core/ios_version.hpp"
#include "core/tunnel_path.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/simulate_location.hpp"

namespace trovia {

// Exactly one of the two ways in is open. The tunnel handle is kept beside the service client so
// that the tunnel lives exactly as long as the path.
struct LocationLink::State {
  std::optional<tethra::TunnelHandle> tunnel;
  std::optional<tethra::core_device::CoreDeviceServiceClient> service;
  std::optional<tethra::SimulateLocation> classic;
};

namespace {

asio::awaitable<Result<void>> device_step(asio::awaitable<tethra::Result<void>> step) {
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(Error(std::move(done.error())));
  co_return Result<void>{};
}

asio::awaitable<Result<tethra::SimulateLocation>> open_classic(tethra::TethraProvider& provider,
                                                               tethra::ImageMounter mounter, Settings settings,
                                                               Reporter reporter) {
  auto tools_ready =
      co_await load_classic_developer_tools(std::move(mounter), std::move(settings), std::move(reporter));
  if (!tools_ready) co_return std::unexpected(std::move(tools_ready.error()));
  auto service = co_await tethra::SimulateLocation::connect(provider);
  if (!service) co_return std::unexpected(Error(std::move(service.error())));
  co_return std::move(*service);
}

struct TunnelPath {
  tethra::TunnelHandle tunnel;
  tethra::core_device::CoreDeviceServiceClient service;
};

asio::awaitable<Result<TunnelPath>> open_tunnel(tethra::TethraProvider& provider, tethra::ImageMounter mounter,
                                                Settings settings, Reporter reporter,
                                                asio::any_io_executor background) {
  auto tools_ready = co_await load_developer_tools_via_lockdown(provider, std::move(mounter), settings, reporter);
  if (!tools_ready) co_return std::unexpected(std::move(tools_ready.error()));

  auto proxy = co_await connect_core_device_proxy(provider);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  if (!background) background = co_await asio::this_coro::executor;
  auto opened = open_software_tunnel(std::move(*proxy), std::move(background));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto table = co_await read_service_table(*opened);
  if (!table) co_return std::unexpected(std::move(table.error()));

  if (!*tools_ready) {
    auto loaded =
        co_await load_developer_tools_via_rsd(provider, *table, opened->tunnel, std::move(settings), std::move(reporter));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }

  auto client = co_await table->connect_xpc(std::string(tethra::core_device::location_service), opened->tunnel);
  if (!client) co_return std::unexpected(Error(std::move(client.error())));
  co_return TunnelPath{std::move(opened->tunnel), tethra::core_device::CoreDeviceServiceClient(std::move(*client))};
}

}  // namespace

LocationAction set_action(double latitude, double longitude) {
  return {std::string(tethra::core_device::set_simulated_location_action),
          tethra::plist::Dictionary{{"latitude", latitude}, {"longitude", longitude}},
          [latitude, longitude](tethra::SimulateLocation& service) {
            return device_step(service.set(latitude, longitude));
          }};
}

LocationAction clear_action() {
  return {std::string(tethra::core_device::clear_simulated_location_action), tethra::plist::Dictionary{},
          [](tethra::SimulateLocation& service) { return device_step(service.clear()); }};
}

LocationLink::LocationLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocationLink::LocationLink(LocationLink&&) noexcept = default;
LocationLink& LocationLink::operator=(LocationLink&&) noexcept = default;
LocationLink::~LocationLink() = default;

bool LocationLink::classic() const { return state_->classic.has_value(); }

asio::awaitable<Result<LocationLink>> LocationLink::open(tethra::TethraProvider& provider, Settings settings,
                                                        Reporter reporter, asio::any_io_executor background) {
  // The mounter's lockdown session reads the phone's version, which decides the way in before
  // anything is downloaded or sent.
  auto mounter = co_await tethra::ImageMounter::connect(provider);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto way = location_path(mounter->product_version());
  if (!way) co_return std::unexpected(std::move(way.error()));

  auto state = std::make_unique<State>();
  if (*way == LocationPath::Classic) {
    auto service = co_await open_classic(provider, std::move(*mounter), std::move(settings), std::move(reporter));
    if (!service) co_return std::unexpected(std::move(service.error()));
    state->classic.emplace(std::move(*service));
  } else {
    auto path = co_await open_tunnel(provider, std::move(*mounter), std::move(settings), std::move(reporter),
                                     std::move(background));
    if (!path) co_return std::unexpected(std::move(path.error()));
    state->tunnel.emplace(std::move(path->tunnel));
    state->service.emplace(std::move(path->service));
  }
  co_return LocationLink(std::move(state));
}

asio::awaitable<Result<void>> LocationLink::perform(LocationAction action) {
  if (state_->classic) co_return co_await action.classic(*state_->classic);
  // The phone's output says nothing a caller needs: an accepted action is the whole answer.
  auto output = co_await state_->service->invoke_inner(std::string(tethra::core_device::simulate_location_feature),
                                                       std::move(action.action), std::move(action.input));
  if (!output) co_return std::unexpected(Error(std::move(output.error())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LocationLink::close() {
  if (!state_->classic) co_return Result<void>{};
  auto closed = co_await state_->classic->close();
  if (!closed) co_return std::unexpected(Error(std::move(closed.error())));
  co_return Result<void>{};
}

}  // namespace trovia
