#include <charconv>

#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/usbmuxd/connection.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr auto& logger = log::module<"tethra::usbmuxd">;

TethraError bad_address(std::string_view text, std::string_view why) {
  return TethraError::addr_parse(fmt::format("{}: {:?}", why, text));
}

// Digits only, at most five of them, so the value always fits before the range check: "00080"
// gives 80, while "000080", "+80", "0" and "65536" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end pointer must be compared
  // too; otherwise "80x" would pass as 80.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The address in the form the environment variable takes.
std::string address_text(const UsbmuxdAddr& addr) {
  if (const auto* unix_socket = std::get_if<UsbmuxdAddr::UnixSocket>(&addr.value)) return "UNIX:" + unix_socket->path;
  const auto& tcp = std::get<UsbmuxdAddr::TcpSocket>(addr.value);
  // The brackets keep the text acceptable to parse, which refuses a bare host containing a colon.
  if (tcp.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", tcp.host, tcp.port);
  return fmt::format("{}:{}", tcp.host, tcp.port);
}

Result<UsbmuxdAddr> UsbmuxdAddr::parse(std::string_view text) {
  constexpr std::string_view unix_prefix = "UNIX:";
  if (text.starts_with(unix_prefix)) {
    const std::string_view path = text.substr(unix_prefix.size());
    if (path.empty()) return fail(bad_address(text, "empty socket path"));
    return UsbmuxdAddr{UnixSocket{std::string(path)}};
  }
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(bad_address(text, "bracketed address without ]:port"));
    // For "[::1]:27015" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port text starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(bad_address(text, "not an IPv6 address in brackets"));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(bad_address(text, "no port"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address must be bracketed, or its last group would be taken for the port.
    if (host.find(':') != std::string_view::npos) return fail(bad_address(text, "IPv6 address without brackets"));
  }
  // Reached by ":27015"; empty brackets have already failed the IPv6 check.
  if (host.empty()) return fail(bad_address(text, "empty host"));
  const auto number = parse_port(port);
  if (!number) return fail(bad_address(text, "port is not a number from 1 to 65535"));
  return UsbmuxdAddr{TcpSocket{std::string(host), *number}};
}

Result<UsbmuxdAddr> UsbmuxdAddr::from_setting(std::string_view value) {
  if (value.empty()) return UsbmuxdAddr{};
  auto addr = parse(value);
  // The user's display text is the fixed one of the error; the cause says what was wrong.
  if (!addr) {
    auto cause = fmt::format("{} is neither UNIX:/path nor host:port: {}", env_variable, addr.error().text());
    logger()->error("{}", cause);
    return fail(std::move(addr.error()).with_cause(std::move(cause)));
  }
  return addr;
}

asio::awaitable<Result<UsbmuxdConnection>> UsbmuxdAddr::open_connection(std::uint32_t tag) const {
  IoResult<BoxedStream> stream;
  if (const auto* unix_socket = std::get_if<UnixSocket>(&value)) {
    stream = co_await connect_unix(unix_socket->path);
  } else {
    const auto& tcp = std::get<TcpSocket>(value);
    stream = co_await connect_tcp(tcp.host, tcp.port);
  }
  if (!stream) {
    logger()->debug("Cannot connect to usbmuxd at {}: {}", describe(), stream.error().message());
    co_return fail(TethraError::socket(stream.error())
                       .with_cause(fmt::format("No usbmuxd daemon answers at {} ({}); {} names another as "
                                               "UNIX:/path or host:port",
                                               address_text(*this), stream.error().message(), env_variable)));
  }
  co_return UsbmuxdConnection(std::move(*stream), tag);
}

std::string UsbmuxdAddr::describe() const {
  if (const auto* unix_socket = std::get_if<UnixSocket>(&value)) return fmt::format("UnixSocket({:?})", unix_socket->path);
  const auto& tcp = std::get<TcpSocket>(value);
  return fmt::format("TcpSocket({:?}, {})", tcp.host, tcp.port);
}

}  // namespace tethra::usbmuxd
