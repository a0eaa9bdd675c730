#pragma once
// The daemon's address, and one connection to the daemon for one exchange.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tethra/device/connection.hpp"
#include "tethra/device/pairing_file.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"
#include "tethra/usbmuxd/des.hpp"
#include "tethra/usbmuxd/device_event.hpp"

namespace tethra::usbmuxd {

class UsbmuxdConnection;

// Where the daemon listens.
struct UsbmuxdAddr {
  struct UnixSocket {
    std::string path;
    bool operator==(const UnixSocket&) const = default;
  };
  // An IP address or a host name, resolved when the connection is opened.
  struct TcpSocket {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TcpSocket&) const = default;
  };

  std::variant<UnixSocket, TcpSocket> value = UnixSocket{std::string(default_socket_path)};

  static constexpr std::string_view default_socket_path = "/var/run/usbmuxd";
  static constexpr std::string_view env_variable = "USBMUXD_SOCKET_ADDRESS";

  // "UNIX:/path" or "host:port" (an IPv6 address in brackets); anything else is refused.
  static Result<UsbmuxdAddr> parse(std::string_view text);
  // The address that the caller's setting (the value of env_variable) names, the default when it
  // is empty: set but empty is how shells unset a variable for one command.
  static Result<UsbmuxdAddr> from_setting(std::string_view value);

  asio::awaitable<Result<UsbmuxdConnection>> open_connection(std::uint32_t tag) const;

  std::string describe() const;
  bool operator==(const UsbmuxdAddr&) const = default;
};

// The address in the form the environment variable takes: parse() reads it back.
std::string address_text(const UsbmuxdAddr& addr);

class UsbmuxdConnection {
 public:
  UsbmuxdConnection(BoxedStream socket, std::uint32_t tag) : socket_(std::move(socket)), tag_(tag) {}

  std::uint32_t tag() const { return tag_; }

  asio::awaitable<Result<void>> write_packet(const plist::Dictionary& dictionary);
  asio::awaitable<Result<plist::Dictionary>> read_plist();

  // Entries the daemon lists but we cannot decode are left out, after a warning.
  asio::awaitable<Result<std::vector<UsbmuxdDevice>>> list_devices();
  asio::awaitable<Result<PairingFile>> get_pair_record(std::string udid);
  // On success the daemon socket becomes a pipe to the phone's port, owned by the returned
  // connection; the daemon connection is used up either way.
  asio::awaitable<Result<Tethra>> connect_to_device(std::uint32_t device_id, std::uint16_t port, std::string label) &&;

  // Turns the connection into a listening one: after the daemon's Result it carries nothing but
  // events, and no other request can be made on it. prog_name tells the daemon who listens.
  asio::awaitable<Result<void>> listen(std::string prog_name);
  // The next event of a listening connection; messages that carry no event are skipped. Ends
  // when the daemon hangs up, and at once when the awaiting coroutine is cancelled. After an
  // error of the socket or the framing (cancellation included) the connection is closed and
  // every later call fails at once; after a message that cannot be decoded it can go on.
  asio::awaitable<Result<DeviceEvent>> next_event();

 private:
  asio::awaitable<Result<plist::Dictionary>> exchange(const plist::Dictionary& request);
  // One reply's body, not yet parsed.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_reply_body();

  BoxedStream socket_;
  std::uint32_t tag_;
};

// The requests, and the readings of their replies, apart from any socket.
plist::Dictionary list_devices_request();
plist::Dictionary read_pair_record_request(std::string_view udid);
plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port);

// The daemon expects the port in network byte order read as a host integer.
constexpr std::uint16_t swap_port_bytes(std::uint16_t port) {
  return static_cast<std::uint16_t>((port & 0xFF) << 8 | port >> 8);
}

Result<std::vector<UsbmuxdDevice>> devices_from_reply(const plist::Dictionary& reply);
Result<PairingFile> pair_record_from_reply(const plist::Dictionary& reply);
Result<void> connect_result(const plist::Dictionary& reply);
// The Result the daemon answers a request with ("Connect", "Listen"): Number 0, a refusal it names,
// or a fault of the reply that names the request.
Result<void> result_of_request(const plist::Dictionary& reply, std::string_view request);

}  // namespace tethra::usbmuxd
