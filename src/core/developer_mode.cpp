#include "core/developer_mode.hpp"

#include "core/phones.hpp"
#include "core/reveal.hpp"
#include "tethra/services/amfi.hpp"

namespace trovia {

asio::awaitable<Result<void>> reveal_developer_mode_through(tethra::TethraProvider& provider) {
  auto revealed = co_await tethra::amfi::reveal_developer_mode(provider);
  if (!revealed) co_return std::unexpected(Error(std::move(revealed.error())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> reveal_developer_mode(std::string udid, Settings settings) {
  auto route = co_await provider(udid, std::move(settings));
  if (!route) co_return std::unexpected(std::move(route.error()));
  co_return co_await reveal_developer_mode_through(**route);
}

}  // namespace trovia
