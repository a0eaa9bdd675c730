#pragma once
// CoreDeviceProxy: the lockdown service whose connection, after the CDTunnel handshake, carries
// the raw IPv6 packets of the phone's private network. Our own TCP/IP stack runs over it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tethra/device/provider.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"

namespace tethra {

namespace tunnel {
class Stack;
}
class SoftwareTunnel;
class TunnelHandle;

inline constexpr std::string_view core_device_proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";

struct TunnelInfo {
  std::string client_address;
  std::string netmask;
  std::string server_address;
  std::uint16_t mtu = 1500;
  std::uint16_t server_rsd_port = 0;

  // TunnelInfo { client_address: "...", netmask: "...", server_address: "...", mtu: 1500, server_rsd_port: 0 }
  std::string debug() const;
  bool operator==(const TunnelInfo&) const = default;
};

class CdTunnel {
 public:
  static constexpr std::array<std::uint8_t, 8> magic = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l'};
  static constexpr std::size_t header_size = 10;

  // The whole request: magic, big-endian body length, compact JSON body.
  static Result<std::vector<std::uint8_t>> encode_request();

  // The 8 magic bytes and the big-endian body length that follow them.
  static Result<std::uint16_t> decode_response_header(std::span<const std::uint8_t, header_size> header);
  // The JSON body of the response, read in one piece of the announced length.
  static Result<TunnelInfo> decode_response_body(std::span<const std::uint8_t> body);

  // Sends the request and reads the phone's answer on the stream.
  static asio::awaitable<Result<TunnelInfo>> handshake(ByteStream& stream);
};

class CoreDeviceProxy {
 public:
  CoreDeviceProxy(TunnelInfo info, BoxedStream stream) : info_(std::move(info)), stream_(std::move(stream)) {}

  // Starts the service through lockdown (TLS when lockdown asks for it), takes its stream and
  // runs the CDTunnel handshake on it.
  static asio::awaitable<Result<CoreDeviceProxy>> connect(TethraProvider& provider);

  const TunnelInfo& info() const { return info_; }

  // Binds our TCP/IP stack to the stream: host = client address, peer = server address, segment
  // payload = MTU - 60. Consumes the proxy.
  Result<SoftwareTunnel> create_software_tunnel() &&;

 private:
  TunnelInfo info_;
  BoxedStream stream_;
};

// One TCP/IP stack instance bound to the proxy's stream, not yet running.
class SoftwareTunnel {
 public:
  explicit SoftwareTunnel(std::shared_ptr<tunnel::Stack> stack) : stack_(std::move(stack)) {}

  // Runs the packet loop as a detached task on the executor.
  TunnelHandle start(asio::any_io_executor executor) &&;

 private:
  std::shared_ptr<tunnel::Stack> stack_;
};

// A started tunnel; TCP connections to the phone are opened through it. Copies share the tunnel,
// which ends once every copy and every stream it opened are dropped.
class TunnelHandle {
 public:
  explicit TunnelHandle(std::shared_ptr<tunnel::Stack> stack) : stack_(std::move(stack)) {}

  // A TCP connection to the port on the phone's tunnel address; the stack's I/O error on failure.
  asio::awaitable<IoResult<BoxedStream>> connect(std::uint16_t port) const;

 private:
  std::shared_ptr<tunnel::Stack> stack_;
};

// MTU - 60 (IPv6 and TCP headers), 0 below 60.
std::uint16_t segment_payload_for_mtu(std::uint16_t mtu);

// create_software_tunnel and start in one step, over any carrier that already passed the handshake
// (also what tests use to run the stack against a peer of their own).
Result<TunnelHandle> start_tunnel(asio::any_io_executor executor, BoxedStream carrier, std::string_view host_address,
                                  std::string_view peer_address, std::uint16_t mtu);

}  // namespace tethra
