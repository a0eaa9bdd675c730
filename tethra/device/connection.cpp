#include "tethra/device/connection.hpp"

#include <algorithm>
#include <span>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/plist/redact.hpp"
#include "tethra/stream/read_frame.hpp"
#include "tethra/device/sni.hpp"

namespace tethra {
namespace {

// Raw uploads go out in pieces of this size, each with a progress line.
constexpr std::size_t raw_chunk_size = 65536;

constexpr auto& logger = log::module<"tethra::lockdown::connection">;

std::string integer_text(plist::Integer value) {
  if (value.is_negative()) return std::to_string(*value.as_signed());
  return std::to_string(value.bits());
}

}  // namespace

std::optional<TethraError> from_device_error_type(std::string_view error_text, const plist::Dictionary& reply) {
  using Kind = TethraError::Kind;
  if (error_text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return Kind::CanceledByUser;
  if (error_text.find("Developer mode is not enabled.") != std::string_view::npos) return Kind::DeveloperModeNotEnabled;
  // The image mounter of phones before iOS 17 names the state instead of describing it.
  if (error_text == "DeveloperModeIsNotEnabled") return Kind::DeveloperModeNotEnabled;
  if (error_text == "GetProhibited") return Kind::GetProhibited;
  if (error_text == "InvalidHostID") return Kind::InvalidHostID;
  if (error_text == "SessionInactive") return Kind::SessionInactive;
  if (error_text == "DeviceLocked") return Kind::DeviceLocked;
  if (error_text == "MalformedCommand") return Kind::MalformedCommand;
  if (error_text == "UnsupportedWatchKey") return Kind::UnsupportedWatchKey;
  if (error_text != "InternalError") return std::nullopt;

  const std::string* detailed = reply.get_string("DetailedError");
  std::string detail = detailed ? *detailed : "No context";
  if (detail.find("There is no matching entry in the device map for") != std::string::npos) return Kind::ImageNotMounted;
  return TethraError::internal_error(std::move(detail));
}

Result<plist::Value> parse_frame_body(std::span<const std::uint8_t> body) {
  auto value = plist::parse(body);
  if (!value) {
    // The user sees the error's fixed text; the parser's reason is for the log.
    logger()->error("Cannot read the device's reply as a property list: {}", value.error().reason);
    return fail(TethraError::plist(value.error().reason));
  }
  return std::move(*value);
}

Tethra::Tethra(BoxedStream socket, std::string label) : label_(std::move(label)), socket_(std::move(socket)) {}

asio::awaitable<Result<void>> Tethra::send_plist(const plist::Dictionary& dictionary) {
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);
  auto log = logger();
  plist::Value value(dictionary);
  if (log->should_log(spdlog::level::debug)) log->debug("Sending plist: {}", plist::to_redacted_debug_string(value));

  auto xml = plist::to_xml_checked(value);
  if (!xml) {
    if (xml.error().kind == plist::WriteError::Kind::InvalidUtf8) co_return fail(TethraError::utf8(xml.error().reason));
    co_return fail(TethraError::plist(xml.error().reason));
  }
  auto frame = encode_plist_frame(std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
  if (!frame) co_return fail(std::move(frame.error()));

  auto written = co_await socket_->write_all(*frame);
  if (!written) co_return fail(TethraError::socket(written.error()));
  auto flushed = co_await socket_->flush();
  if (!flushed) co_return fail(TethraError::socket(flushed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<plist::Value>> Tethra::read_plist_value() {
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);
  logger()->debug("Reading response size");
  auto frame = co_await read_one_frame<FrameIncomplete>(*socket_, decode_plist_frame);
  if (!frame) co_return fail(std::move(frame.error()));
  auto decoded = decode_plist_frame(*frame);
  if (!decoded) co_return fail(std::move(decoded.error()));
  co_return parse_frame_body(std::get<PlistFrame>(*decoded).body);
}

asio::awaitable<Result<plist::Dictionary>> Tethra::read_plist() {
  auto value = co_await read_plist_value();
  if (!value) co_return fail(value.error());
  auto* dictionary = value->as<plist::Dictionary>();
  if (!dictionary) co_return fail(TethraError::plist("the reply is not a dictionary"));
  auto log = logger();
  if (log->should_log(spdlog::level::debug)) log->debug("Received plist: {}", plist::to_redacted_debug_string(*value));
  co_return check_reply_error(std::move(*dictionary));
}

Result<plist::Dictionary> check_reply_error(plist::Dictionary reply) {
  const plist::Value* error = reply.get("Error");
  if (!error) return reply;

  std::string text;
  if (const auto* s = error->as<std::string>()) {
    text = *s;
  } else if (const auto* i = error->as<plist::Integer>()) {
    const std::string* error_string = reply.get_string("ErrorString");
    text = error_string ? *error_string : integer_text(*i);
  } else {
    logger()->error("Error is not a string or integer from read_plist: {}", plist::to_redacted_debug_string(*error));
    return fail(TethraError::unexpected_response("error value is not a string or integer"));
  }

  if (auto known = from_device_error_type(text, reply)) return fail(std::move(*known));
  if (const std::string* description = reply.get_string("ErrorDescription")) {
    return fail(TethraError::unknown_error_type(text + " (" + *description + ")"));
  }
  return fail(TethraError::unknown_error_type(std::move(text)));
}

asio::awaitable<Result<void>> Tethra::send_raw_with_progress(std::span<const std::uint8_t> bytes,
                                                             RawProgress progress) {
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);
  auto log = logger();
  std::size_t chunks = (bytes.size() + raw_chunk_size - 1) / raw_chunk_size;
  for (std::size_t index = 0; index < chunks; ++index) {
    log->trace("Writing {}/{}", index, chunks - 1);
    auto chunk = bytes.subspan(index * raw_chunk_size, std::min(raw_chunk_size, bytes.size() - index * raw_chunk_size));
    auto written = co_await socket_->write_all(chunk);
    if (!written) co_return fail(TethraError::socket(written.error()));
    if (progress) progress(index * raw_chunk_size + chunk.size(), bytes.size());
  }
  auto flushed = co_await socket_->flush();
  if (!flushed) co_return fail(TethraError::socket(flushed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Tethra::start_session(const PairingFile& pairing_file, bool legacy) {
  auto log = logger();
  if (legacy) {
    log->warn("This phone's iOS version only speaks old SSL versions, which the TLS library in use cannot; "
              "the connection will fail");
  }
  ensure_default_crypto_provider();
  auto config = create_client_config(pairing_file);
  if (!config) {
    // The user sees the error's fixed text; what OpenSSL refused is for the log.
    log->error("Cannot set up TLS with the pairing record: {}", config.error().text());
    co_return fail(config.error());
  }
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);

  BoxedStream plain = std::move(socket_);
  auto tls = co_await tls_client_handshake(std::move(plain), config->context(),
                                           std::string(device_server_name));
  if (!tls) {
    log->error("TLS handshake with the device failed: {}", tls.error().message());
    co_return fail(TethraError::socket(tls.error()));
  }
  socket_ = std::move(*tls);
  co_return Result<void>{};
}

Result<BoxedStream> Tethra::take_socket() {
  if (!socket_) return fail(TethraError::Kind::NoEstablishedConnection);
  return std::move(socket_);
}

}  // namespace tethra
