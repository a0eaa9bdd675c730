#include "core/location.hpp"

#include "core/not_built.hpp"
#include "core/phones.hpp"

namespace trovia {

asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider&, std::string, tethra::plist::Dictionary) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude) {
  auto phone = co_await provider(udid);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  tethra::plist::Dictionary input{{"latitude", latitude}, {"longitude", longitude}};
  co_return co_await run_location_action(**phone, set_location_action, std::move(input));
}

asio::awaitable<Result<void>> clear_location(std::string udid) {
  auto phone = co_await provider(udid);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  co_return co_await run_location_action(**phone, clear_location_action, tethra::plist::Dictionary{});
}

}  // namespace trovia
