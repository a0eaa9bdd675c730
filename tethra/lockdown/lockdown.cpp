/*
 * Asks the phone's lockdown port to start a named service and returns a connection to that
 * service. Free functions build the requests and judge the replies, while LockdownClient does the
 * sending and waiting, one exchange at a time. open_service runs the whole path: connect, start
 * the session with the pairing record, read the identifier, start the service, connect to the port
 * it names and run TLS there if the reply asks for it. The version read before the session sets
 * the legacy flag used for both TLS upgrades and is copied to the service connection.
 */
#include "tethra/lockdown/lockdown.hpp"

#include <charconv>

#include "tethra/base/log.hpp"

namespace tethra::lockdown {
namespace {

constexpr auto& logger = log::module<"tethra::lockdown">;

// The major version as an unsigned decimal of at most 255; an optional "+" may lead.
std::optional<unsigned> major_version(std::string_view version) {
  // "16.4.1" gives "16"; without a dot, find returns npos and the whole text is taken.
  std::string_view major = version.substr(0, version.find('.'));
  // std::from_chars does not accept a plus sign, so one is removed here; a second one makes the
  // parse fail.
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Stopping short of the end rejects text such as "5b", which from_chars alone would read as 5.
  // Overflow arrives through ec.
  if (ec != std::errc{} || end != major.data() + major.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

plist::Dictionary session_request(std::string_view label, const PairingFile& pairing_file) {
  return plist::Dictionary{
      {"Label", label},
      {"Request", "StartSession"},
      {"HostID", pairing_file.HostID},
      {"SystemBUID", pairing_file.SystemBUID},
  };
}

plist::Dictionary value_request(std::string_view label, const std::optional<std::string>& key,
                                const std::optional<std::string>& domain) {
  // A key or domain that was not given is left out of the request rather than sent as an empty
  // string.
  plist::Dictionary request{{"Label", label}, {"Request", "GetValue"}};
  if (key) request.set("Key", *key);
  if (domain) request.set("Domain", *domain);
  return request;
}

plist::Dictionary service_request(std::string_view service, const std::optional<Bytes>& escrow_bag) {
  plist::Dictionary request{{"Request", "StartService"}, {"Service", service}};
  // Wrapped as plist::Data so that the bag travels as binary data and not as text.
  if (escrow_bag) request.set("EscrowBag", plist::Data(*escrow_bag));
  return request;
}

// True for "4.3.5", false for "5.0". A value that is not text or has no readable major number also
// gives false, so doubt counts as a current phone.
bool is_legacy_product_version(const plist::Value& product_version) {
  const std::string* text = product_version.as<std::string>();
  if (text == nullptr) return false;
  const auto major = major_version(*text);
  return major && *major < 5;
}

// A missing flag and a false one are both refused, because the caller goes straight on to a TLS
// handshake, which the phone would not be expecting.
Result<void> check_session_reply(const plist::Dictionary& reply) {
  const auto ssl = reply.get_bool("EnableSessionSSL");
  if (!ssl) return fail(TethraError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  if (!*ssl) return fail(TethraError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  return {};
}

// Takes the reply by value so that the wanted entry can be moved out instead of copied.
Result<plist::Value> value_from_reply(plist::Dictionary reply) {
  plist::Value* value = reply.get("Value");
  if (value == nullptr) return fail(TethraError::unexpected_response("missing Value in GetValue response"));
  return std::move(*value);
}

Result<ServiceEndpoint> service_from_reply(const plist::Dictionary& reply) {
  // A reply that does not mention TLS means a plain connection.
  const bool use_tls = reply.get_bool("EnableServiceSSL").value_or(false);
  const auto port = reply.get_integer("Port");
  if (!port) {
    logger()->error("Response didn't contain an integer port");
    return fail(TethraError::unexpected_response("missing Port in StartService response"));
  }
  const auto value = port->as_unsigned();
  if (!value) {
    logger()->error("Port isn't an unsigned integer!");
    return fail(TethraError::unexpected_response("Port is not an unsigned integer in StartService response"));
  }
  // Only the low 16 bits name a TCP port; the phone never sends more.
  const auto service_port = static_cast<std::uint16_t>(*value & 0xFFFF);
  // Port 0 names no service: connecting to it could only fail later with a less telling error.
  if (service_port == 0) {
    logger()->error("StartService response named port {}", *value);
    return fail(TethraError::unexpected_response("Port 0 in StartService response"));
  }
  return ServiceEndpoint{service_port, use_tls};
}

// Opens the connection but sends nothing; start_session has to follow before the phone is asked
// for a service.
asio::awaitable<Result<LockdownClient>> LockdownClient::connect(TethraProvider& provider) {
  auto connection = co_await provider.connect(lockdown_port);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return LockdownClient(std::move(*connection));
}

// The requests carry no number to match a reply by, so the next frame read is taken as the answer.
// A second call must wait until the first has finished, or the replies would be mixed up.
asio::awaitable<Result<plist::Dictionary>> LockdownClient::request(plist::Dictionary request) {
  auto sent = co_await connection_.send_plist(request);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await connection_.read_plist();
}

asio::awaitable<Result<bool>> LockdownClient::start_session(const PairingFile& pairing_file) {
  // Tested up front because a failure of the version query below is ignored and would not stop the
  // method.
  if (!connection_.has_socket()) co_return fail(TethraError::Kind::NoEstablishedConnection);

  // A phone that refuses the version in the clear is simply taken to be current.
  bool legacy = false;
  // Has to come before StartSession to be read in the clear. If the connection itself is broken,
  // the next request reports it.
  auto version = co_await get_value("ProductVersion", std::nullopt);
  if (version) {
    legacy = is_legacy_product_version(*version);
    if (const auto* text = version->as<std::string>()) product_version_ = *text;
  }

  auto reply = co_await request(session_request(connection_.label(), pairing_file));
  if (!reply) co_return fail(std::move(reply.error()));
  auto accepted = check_session_reply(*reply);
  if (!accepted) co_return fail(std::move(accepted.error()));

  // From here the connection speaks TLS, so a plain request can no longer be sent on it. The reply
  // had to be read and accepted first, since it tells that the phone is ready for the handshake.
  auto upgraded = co_await connection_.start_session(pairing_file, legacy);
  if (!upgraded) co_return fail(std::move(upgraded.error()));
  co_return legacy;
}

asio::awaitable<Result<plist::Value>> LockdownClient::get_value(std::optional<std::string> key,
                                                                std::optional<std::string> domain) {
  auto reply = co_await request(value_request(connection_.label(), key, domain));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return value_from_reply(std::move(*reply));
}

asio::awaitable<Result<ServiceEndpoint>> LockdownClient::start_service_with_escrow(std::string service,
                                                                                  std::optional<Bytes> escrow_bag) {
  auto reply = co_await request(service_request(service, escrow_bag));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return service_from_reply(*reply);
}

// The first error of a required step ends the whole run and is returned as it is; just the
// identifier and the version may be missing.
asio::awaitable<Result<Tethra>> open_service(TethraProvider& provider, std::string service) {
  auto client = co_await LockdownClient::connect(provider);
  if (!client) co_return fail(std::move(client.error()));
  auto pairing_file = co_await provider.get_pairing_file();
  if (!pairing_file) co_return fail(std::move(pairing_file.error()));
  auto legacy = co_await client->start_session(*pairing_file);
  if (!legacy) co_return fail(std::move(legacy.error()));

  // Best effort: the identifier only labels the service connection.
  std::optional<std::string> udid;
  // Asked after the session has started, so the answer comes over TLS. A refusal leaves udid empty
  // and the run goes on.
  if (auto value = co_await client->get_value("UniqueDeviceID", std::nullopt)) {
    if (auto* text = value->as<std::string>()) udid = std::move(*text);
  }

  auto endpoint = co_await client->start_service_with_escrow(std::move(service), std::nullopt);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  // client lives until this coroutine ends, so the lockdown connection stays open while the
  // service is being reached.
  auto connection = co_await provider.connect(endpoint->port);
  if (!connection) co_return fail(std::move(connection.error()));
  if (endpoint->use_tls) {
    // Fetched again instead of reusing the earlier copy, so the upgrade works with the record as
    // the provider holds it now.
    auto fresh = co_await provider.get_pairing_file();
    if (!fresh) co_return fail(std::move(fresh.error()));
    // The service connection does not ask for the version itself, so the flag found by the
    // lockdown session is passed on.
    auto upgraded = co_await connection->start_session(*fresh, *legacy);
    if (!upgraded) co_return fail(std::move(upgraded.error()));
  }
  if (udid) connection->set_udid(std::move(*udid));
  if (client->product_version()) connection->set_product_version(*client->product_version());
  co_return std::move(*connection);
}

}  // namespace tethra::lockdown
