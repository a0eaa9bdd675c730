#include "tethra/services/core_device_proxy.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tethra/base/endian.hpp"
#include "tethra/base/log.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/tunnel/stack.hpp"

namespace tethra {

namespace {

using nlohmann::json;

constexpr auto& logger = log::module<"tethra::tunnel::core_device_proxy">;

constexpr std::uint16_t requested_mtu = 16000;
constexpr std::uint16_t default_mtu = 1500;
// RFC 8200 5: every IPv6 link carries packets of 1280 bytes. A phone granting less is broken, and
// a segment payload of MTU - 60 would shrink to nothing, which our SYN would then announce.
constexpr std::uint16_t ipv6_minimum_mtu = 1280;
// The phone's answer is a flat object with one nested object; anything deeper is not a phone.
constexpr int max_json_depth = 32;

// Depth of [ and { nesting outside strings. Bounding it first keeps nlohmann's recursive
// printing and comparison away from hostile input.
bool nesting_within(std::span<const std::uint8_t> text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::uint8_t c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') --depth;
  }
  return true;
}

// A non-negative JSON integer narrowed to its low 16 bits, or the fallback for anything else.
std::uint16_t low16_or(const json& object, const char* key, std::uint16_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
}

const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  // A scope suffix ("%en0") is not part of an address's textual form.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::string TunnelInfo::debug() const {
  return fmt::format("TunnelInfo {{ client_address: {:?}, netmask: {:?}, server_address: {:?}, mtu: {}, server_rsd_port: {} }}",
                     client_address, netmask, server_address, mtu, server_rsd_port);
}

Result<std::vector<std::uint8_t>> CdTunnel::encode_request() {
  // nlohmann's object keeps its keys sorted, and dump() without indent is compact.
  const json request = {{"mtu", requested_mtu}, {"type", "clientHandshakeRequest"}};
  std::string body;
  body.reserve(128);
  try {
    body = request.dump();
  } catch (const json::exception& e) {
    return fail(TethraError::json(e.what()));
  }
  if (body.size() > 0xFFFF) return fail(TethraError::json("request body too long"));
  std::vector<std::uint8_t> out;
  out.reserve(header_size + body.size());
  out.insert(out.end(), magic.begin(), magic.end());
  bytes::append_be(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::uint16_t> CdTunnel::decode_response_header(std::span<const std::uint8_t, header_size> header) {
  if (!std::equal(magic.begin(), magic.end(), header.begin())) {
    return fail(TethraError::unexpected_response("invalid CDTunnel magic in handshake response"));
  }
  return bytes::load_be16(&header[magic.size()]);
}

Result<TunnelInfo> CdTunnel::decode_response_body(std::span<const std::uint8_t> body) {
  if (!nesting_within(body, max_json_depth)) return fail(TethraError::json("JSON nested too deeply"));
  // Parsed as chars: libc++ has no char_traits for unsigned char.
  json response = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), nullptr,
                              /*allow_exceptions=*/false);
  if (response.is_discarded()) return fail(TethraError::json("invalid JSON in CDTunnel handshake response"));
  logger()->debug("CDTunnel handshake response: {}", response.dump());

  if (!response.is_object() || !response.contains("clientParameters")) {
    return fail(TethraError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
  }
  const json& client = response["clientParameters"];
  const std::string* client_address = string_member(client, "address");
  if (client_address == nullptr) {
    return fail(TethraError::unexpected_response("missing client address in CDTunnel handshake response"));
  }
  const std::uint16_t mtu = client.is_object() ? low16_or(client, "mtu", default_mtu) : default_mtu;
  const std::string* server_address = string_member(response, "serverAddress");
  if (server_address == nullptr) {
    return fail(TethraError::unexpected_response("missing serverAddress in CDTunnel handshake response"));
  }
  const std::uint16_t rsd_port = low16_or(response, "serverRSDPort", 0);
  // A phone that names no RSD port leaves it 0; one that names port 0 names no service at all.
  if (rsd_port == 0 && response.contains("serverRSDPort") && response["serverRSDPort"].is_number_unsigned()) {
    return fail(TethraError::unexpected_response("serverRSDPort 0 in CDTunnel handshake response"));
  }
  const std::string* netmask = string_member(client, "netmask");

  TunnelInfo info{
      .client_address = *client_address,
      .netmask = netmask ? *netmask : std::string(),
      .server_address = *server_address,
      .mtu = mtu,
      .server_rsd_port = rsd_port,
  };
  logger()->debug("CDTunnel established: {}", info.debug());
  return info;
}

asio::awaitable<Result<TunnelInfo>> CdTunnel::handshake(ByteStream& stream) {
  auto request = encode_request();
  if (!request) co_return fail(request.error());
  if (auto sent = co_await stream.write_all(*request); !sent) co_return fail(TethraError::socket(sent.error()));
  if (auto flushed = co_await stream.flush(); !flushed) co_return fail(TethraError::socket(flushed.error()));
  logger()->debug("Sent CDTunnel handshake request");

  std::array<std::uint8_t, header_size> header{};
  // The magic is judged before the length is read: a stream that is not CDTunnel stops here.
  if (auto got = co_await read_exact(stream, std::span(header).first(magic.size())); !got) {
    co_return fail(TethraError::socket(got.error()));
  }
  if (!std::equal(magic.begin(), magic.end(), header.begin())) {
    co_return fail(TethraError::unexpected_response("invalid CDTunnel magic in handshake response"));
  }
  if (auto got = co_await read_exact(stream, std::span(header).subspan(magic.size())); !got) {
    co_return fail(TethraError::socket(got.error()));
  }
  auto length = decode_response_header(header);
  if (!length) co_return fail(length.error());
  std::vector<std::uint8_t> body(*length);
  if (auto got = co_await read_exact(stream, body); !got) co_return fail(TethraError::socket(got.error()));
  co_return decode_response_body(body);
}

asio::awaitable<Result<CoreDeviceProxy>> CoreDeviceProxy::connect(TethraProvider& provider) {
  auto connection = co_await lockdown::open_service(provider, std::string(core_device_proxy_service));
  if (!connection) co_return fail(std::move(connection.error()));
  auto stream = connection->take_socket();
  if (!stream) co_return fail(std::move(stream.error()));
  auto info = co_await CdTunnel::handshake(**stream);
  if (!info) co_return fail(std::move(info.error()));
  co_return CoreDeviceProxy(std::move(*info), std::move(*stream));
}

std::uint16_t segment_payload_for_mtu(std::uint16_t mtu) { return mtu < 60 ? 0 : static_cast<std::uint16_t>(mtu - 60); }

namespace {

Result<std::shared_ptr<tunnel::Stack>> make_stack(BoxedStream carrier, std::string_view host_address,
                                                  std::string_view peer_address, std::uint16_t mtu) {
  auto host = parse_ip(host_address);
  if (!host) return fail(TethraError::addr_parse(std::string(host_address)));
  auto peer = parse_ip(peer_address);
  if (!peer) return fail(TethraError::addr_parse(std::string(peer_address)));
  if (mtu < ipv6_minimum_mtu) {
    return fail(TethraError::unexpected_response(
        fmt::format("MTU {} in CDTunnel handshake response is below IPv6's minimum of {}", mtu, ipv6_minimum_mtu)));
  }
  auto stack = tunnel::create_stack(std::move(carrier), *host, *peer);
  stack->set_max_segment_payload(segment_payload_for_mtu(mtu));
  return stack;
}

}  // namespace

Result<SoftwareTunnel> CoreDeviceProxy::create_software_tunnel() && {
  auto stack = make_stack(std::move(stream_), info_.client_address, info_.server_address, info_.mtu);
  if (!stack) return fail(stack.error());
  return SoftwareTunnel(std::move(*stack));
}

TunnelHandle SoftwareTunnel::start(asio::any_io_executor executor) && {
  stack_->start(std::move(executor));
  return TunnelHandle(std::move(stack_));
}

asio::awaitable<IoResult<BoxedStream>> TunnelHandle::connect(std::uint16_t port) const {
  auto stream = co_await stack_->connect(port);
  if (!stream) co_return std::unexpected(stream.error());
  co_return BoxedStream(std::move(*stream));
}

Result<TunnelHandle> start_tunnel(asio::any_io_executor executor, BoxedStream carrier, std::string_view host_address,
                                  std::string_view peer_address, std::uint16_t mtu) {
  auto stack = make_stack(std::move(carrier), host_address, peer_address, mtu);
  if (!stack) return fail(stack.error());
  return SoftwareTunnel(std::move(*stack)).start(std::move(executor));
}

}  // namespace tethra
