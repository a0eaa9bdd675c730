#pragma once
// The lockdown client: the phone's gatekeeper on port 62078. It proves the pairing with a TLS
// session, reads device values and starts the other services.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/device/connection.hpp"
#include "tethra/device/pairing_file.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/base/result.hpp"

namespace tethra::lockdown {

inline constexpr std::uint16_t lockdown_port = 62078;

// Where a started service listens, and whether it must be spoken to over TLS.
struct ServiceEndpoint {
  std::uint16_t port = 0;
  bool use_tls = false;
  bool operator==(const ServiceEndpoint&) const = default;
};

class LockdownClient {
 public:
  explicit LockdownClient(Tethra connection) : connection_(std::move(connection)) {}

  static asio::awaitable<Result<LockdownClient>> connect(TethraProvider& provider);

  // Upgrades the connection to TLS; yields whether the phone is too old for the TLS we speak.
  asio::awaitable<Result<bool>> start_session(const PairingFile& pairing_file);
  asio::awaitable<Result<plist::Value>> get_value(std::optional<std::string> key, std::optional<std::string> domain);
  asio::awaitable<Result<ServiceEndpoint>> start_service_with_escrow(std::string service,
                                                                    std::optional<Bytes> escrow_bag);

  Tethra& connection() { return connection_; }

  // The ProductVersion that start_session read in the clear, when the phone gave it as text.
  const std::optional<std::string>& product_version() const { return product_version_; }

 private:
  // One request and its reply, with the phone's error checked.
  asio::awaitable<Result<plist::Dictionary>> request(plist::Dictionary request);

  Tethra connection_;
  std::optional<std::string> product_version_;
};

// From a fresh lockdown connection to a ready connection to the named service.
asio::awaitable<Result<Tethra>> open_service(TethraProvider& provider, std::string service);

// The requests, and the readings of their replies, apart from any socket.
plist::Dictionary session_request(std::string_view label, const PairingFile& pairing_file);
plist::Dictionary value_request(std::string_view label, const std::optional<std::string>& key,
                                const std::optional<std::string>& domain);
plist::Dictionary service_request(std::string_view service, const std::optional<Bytes>& escrow_bag);

// Phones before iOS 5 speak only SSL versions that no current TLS library offers.
bool is_legacy_product_version(const plist::Value& product_version);
Result<void> check_session_reply(const plist::Dictionary& reply);
Result<plist::Value> value_from_reply(plist::Dictionary reply);
Result<ServiceEndpoint> service_from_reply(const plist::Dictionary& reply);

}  // namespace tethra::lockdown
