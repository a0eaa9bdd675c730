#include "tethra/services/amfi.hpp"

#include <string>

#include "tethra/lockdown/lockdown.hpp"

namespace tethra::amfi {

plist::Dictionary reveal_request() {
  // Action 0 asks the phone to show the Developer Mode switch; it does not turn it on.
  return plist::Dictionary{{"action", 0}};
}

Result<void> reveal_reply_result(const plist::Dictionary& reply) {
  // Only the key's presence says the phone handled the request, whatever its value.
  if (!reply.contains("success")) {
    return fail(TethraError::unexpected_response("missing success key in reveal developer mode response"));
  }
  return {};
}

asio::awaitable<Result<void>> reveal_developer_mode(TethraProvider& provider) {
  auto service = co_await lockdown::open_service(provider, std::string(service_name));
  if (!service) co_return fail(std::move(service.error()));
  auto sent = co_await service->send_plist(reveal_request());
  if (!sent) co_return fail(std::move(sent.error()));
  auto reply = co_await service->read_plist();
  if (!reply) co_return fail(std::move(reply.error()));
  co_return reveal_reply_result(*reply);
}

}  // namespace tethra::amfi
