#include "core/developer_mode.hpp"

#include "core/phones.hpp"
#include "core/reveal.hpp"
#include "tethra/lockdown/lockdown.hpp"

namespace trovia {
namespace {

constexpr std::string_view amfi_service = "com.apple.amfi.lockdown";

}  // namespace

tethra::plist::Dictionary reveal_request() {
  // Action 0 asks the phone to show the Developer Mode switch; it does not turn it on.
  return tethra::plist::Dictionary{{"action", 0}};
}

Result<void> reveal_reply_result(const tethra::plist::Dictionary& reply) {
  // Only the key's presence says the phone handled the request, whatever its value.
  if (!reply.contains("success")) {
    return std::unexpected(
        Error(tethra::TethraError::unexpected_response("missing success key in reveal developer mode response")));
  }
  return {};
}

asio::awaitable<Result<void>> reveal_developer_mode_through(tethra::TethraProvider& provider) {
  auto service = co_await tethra::lockdown::open_service(provider, std::string(amfi_service));
  if (!service) co_return std::unexpected(Error(std::move(service.error())));
  auto sent = co_await service->send_plist(reveal_request());
  if (!sent) co_return std::unexpected(Error(std::move(sent.error())));
  auto reply = co_await service->read_plist();
  if (!reply) co_return std::unexpected(Error(std::move(reply.error())));
  co_return reveal_reply_result(*reply);
}

asio::awaitable<Result<void>> reveal_developer_mode(std::string udid) {
  auto route = co_await provider(udid);
  if (!route) co_return std::unexpected(std::move(route.error()));
  co_return co_await reveal_developer_mode_through(**route);
}

}  // namespace trovia
