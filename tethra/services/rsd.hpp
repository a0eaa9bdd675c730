#pragma once
// Remote Service Discovery: the phone's table of services inside the tunnel, read once over
// RemoteXPC, and the two ways of reaching a listed service (RemoteXPC, or property lists after the
// RSD check-in).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/device/connection.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tethra/base/uuid.hpp"
#include "tethra/xpc/format.hpp"
#include "tethra/xpc/remote_xpc.hpp"

namespace tethra {

struct RsdService {
  std::string entitlement;
  std::uint16_t port = 0;
  bool uses_remote_xpc = false;
  std::optional<std::vector<std::string>> features;
  std::optional<std::int64_t> service_version;

  bool operator==(const RsdService&) const = default;
};

struct RsdHandshake {
  std::string uuid;
  std::map<std::string, RsdService> services;
  plist::Dictionary properties;
  std::int64_t protocol_version = 0;

  // Runs the whole exchange on a fresh connection to the phone's RSD port and drops it.
  static asio::awaitable<Result<RsdHandshake>> create(BoxedStream stream);

  // The phone's answer to our handshake request. Malformed service entries are left out with a
  // warning; only a missing top-level item fails.
  static Result<RsdHandshake> from_reply(const plist::Value& reply);

  // A RemoteXPC service, its opening sequence done.
  asio::awaitable<Result<xpc::RemoteXpcClient>> connect_xpc(std::string service, TunnelHandle tunnel) const;

  // A property-list service, checked in; the connection is then the service client's alone.
  asio::awaitable<Result<Tethra>> connect_plist(std::string service, TunnelHandle tunnel) const;

 private:
  asio::awaitable<Result<BoxedStream>> open(std::string service, TunnelHandle tunnel) const;
};

// The request that opens the exchange, with the given UUID.
xpc::XPCObject rsd_handshake_request(const UuidBytes& uuid);

}  // namespace tethra
