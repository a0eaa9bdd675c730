#include "tethra/usbmuxd/device_watch.hpp"

#include <algorithm>

#include "tethra/base/log.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr auto& logger = log::module<"tethra::usbmuxd">;

// Every connection to the daemon carries a tag in its packets; nothing answers to it on a
// listening one, whose replies are all events.
constexpr std::uint32_t watch_tag = 0;

}  // namespace

asio::awaitable<Result<DeviceWatch>> DeviceWatch::open(UsbmuxdAddr addr, std::string label) {
  auto connection = co_await addr.open_connection(watch_tag);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await start(std::move(*connection), std::move(label));
}

asio::awaitable<Result<DeviceWatch>> DeviceWatch::start(UsbmuxdConnection connection, std::string label) {
  auto listening = co_await connection.listen(std::move(label));
  if (!listening) co_return fail(std::move(listening.error()));
  co_return DeviceWatch(std::move(connection));
}

asio::awaitable<Result<DeviceEvent>> DeviceWatch::next() {
  auto event = co_await connection_.next_event();
  if (!event) co_return fail(std::move(event.error()));
  note(*event);
  logger()->debug("Device event: {}", describe(*event));
  co_return std::move(*event);
}

void DeviceWatch::note(DeviceEvent& event) {
  if (auto* attached = std::get_if<Attached>(&event)) {
    const std::uint32_t id = attached->device.device_id;
    // The daemon never reports one number twice without a Detached between; should it, the
    // newer record stands.
    std::erase_if(attached_, [id](const UsbmuxdDevice& d) { return d.device_id == id; });
    attached_.push_back(attached->device);
    return;
  }
  auto& detached = std::get<Detached>(event);
  auto known = std::find_if(attached_.begin(), attached_.end(),
                            [&](const UsbmuxdDevice& d) { return d.device_id == detached.device_id; });
  if (known == attached_.end()) return;
  detached.udid = known->udid;
  attached_.erase(known);
}

}  // namespace tethra::usbmuxd
