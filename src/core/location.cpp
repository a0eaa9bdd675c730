#include "core/location.hpp"

#include "core/phones.hpp"

namespace trovia {

asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, LocationAction action,
                                                  Settings settings, Reporter reporter) {
  auto link = co_await LocationLink::open(provider, std::move(settings), std::move(reporter));
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto done = co_await link->perform(std::move(action));
  if (!done) co_return done;
  co_return co_await link->close();
}

asio::awaitable<Result<void>> run_location_action(tethra::TethraProvider& provider, std::string action,
                                                  tethra::plist::Dictionary input, ClassicStep classic,
                                                  Settings settings, Reporter reporter) {
  // A named action, not a braced temporary: GCC 12 destroys an aggregate temporary twice in a coroutine.
  LocationAction named;
  named.action = std::move(action);
  named.input = std::move(input);
  named.classic = std::move(classic);
  co_return co_await run_location_action(provider, std::move(named), std::move(settings), std::move(reporter));
}

asio::awaitable<Result<void>> set_location(std::string udid, double latitude, double longitude, Settings settings,
                                           Reporter reporter) {
  auto phone = co_await provider(udid, settings);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  co_return co_await run_location_action(**phone, set_action(latitude, longitude), std::move(settings),
                                         std::move(reporter));
}

asio::awaitable<Result<void>> clear_location(std::string udid, Settings settings, Reporter reporter) {
  auto phone = co_await provider(udid, settings);
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  co_return co_await run_location_action(**phone, clear_action(), std::move(settings), std::move(reporter));
}

}  // namespace trovia
