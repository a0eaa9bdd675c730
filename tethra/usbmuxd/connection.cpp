#include "tethra/usbmuxd/connection.hpp"

#include <cctype>

#include <variant>

#include <fmt/format.h>

#include "tethra/base/content_cache.hpp"
#include "tethra/stream/read_frame.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/plist/redact.hpp"
#include "tethra/usbmuxd/raw_packet.hpp"
#include "tethra/usbmuxd/error.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr auto& logger = log::module<"tethra::usbmuxd">;

Result<plist::Dictionary> parsed_reply(std::span<const std::uint8_t> body) {
  auto reply = parse_reply_body(body);
  if (!reply) {
    // The user sees the error's fixed text; the parser's reason is for the log.
    logger()->error("Cannot read the daemon's reply as a property list: {}", reply.error().text());
    return fail(std::move(reply.error()));
  }
  if (auto log = logger(); log->should_log(spdlog::level::debug)) {
    log->debug("Read from muxer: {}", plist::to_redacted_debug_string(*reply));
  }
  return std::move(*reply);
}

// Pairing records already read from a reply in this process, by the reply's bytes. The daemon is
// asked for the record every time it is needed, and nearly always answers with the same bytes;
// those need not be parsed twice (two property lists, base64 within base64, three certificates).
// A host is paired with a handful of phones.
ContentCache<PairingFile, 8>& pair_record_cache() {
  static ContentCache<PairingFile, 8> cache;
  return cache;
}

std::optional<ContentDigest> reply_digest(std::span<const std::uint8_t> body) { return content_digest({body}); }

Result<PairingFile> pair_record_from_body(std::span<const std::uint8_t> body) {
  // With debug logging on, every reply is parsed, so that each one gets its log line.
  const bool logging = logger()->should_log(spdlog::level::debug);
  const auto digest = logging ? std::nullopt : reply_digest(body);
  if (digest) {
    if (auto known = pair_record_cache().find(*digest)) return std::move(*known);
  }
  auto reply = parsed_reply(body);
  if (!reply) return fail(std::move(reply.error()));
  auto file = pair_record_from_reply(*reply);
  // Only records that parsed are kept: a refusal or a bad record is read and reported anew.
  if (file && digest) pair_record_cache().add(*digest, *file);
  return file;
}

}  // namespace

plist::Dictionary list_devices_request() {
  return plist::Dictionary{
      {"MessageType", "ListDevices"},
      {"ClientVersionString", "tethra-lib"},
      {"kLibUSBMuxVersion", 3},
  };
}

plist::Dictionary read_pair_record_request(std::string_view udid) {
  return plist::Dictionary{
      {"MessageType", "ReadPairRecord"},
      {"PairRecordID", udid},
  };
}

plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port) {
  return plist::Dictionary{
      {"MessageType", "Connect"},
      {"DeviceID", std::uint64_t{device_id}},
      {"PortNumber", std::uint64_t{swap_port_bytes(port)}},
  };
}

Result<std::vector<UsbmuxdDevice>> devices_from_reply(const plist::Dictionary& reply) {
  auto response = ListDevicesResponse::from_plist(reply);
  if (!response) return fail(std::move(response.error()));
  std::vector<UsbmuxdDevice> devices;
  devices.reserve(response->device_list.size());
  for (const DeviceListResponse& entry : response->device_list) {
    // The warning logged by the conversion is the only trace of a skipped entry.
    auto device = entry.into_usbmuxd_dev();
    if (device) devices.push_back(std::move(*device));
  }
  return devices;
}

Result<PairingFile> pair_record_from_reply(const plist::Dictionary& reply) {
  const plist::Data* record = reply.get_data("PairRecordData");
  if (record == nullptr) return fail(TethraError::unexpected_response("missing PairRecordData in pair record response"));
  return PairingFile::from_bytes(*record);
}

Result<void> result_of_request(const plist::Dictionary& reply, std::string_view request) {
  std::string name(request);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto number = reply.get_integer("Number");
  if (!number) return fail(TethraError::unexpected_response(fmt::format("missing Number field in usbmuxd {} response", name)));
  const auto code = number->as_signed();
  if (code && *code == 0) return {};
  if (code) {
    if (auto refusal = UsbmuxdError::from_code(*code)) return fail(to_error(std::move(*refusal)));
  }
  logger()->error("usbmuxd answered {} with the unknown result code {}", request,
                  code ? std::to_string(*code) : std::to_string(number->bits()));
  return fail(TethraError::unexpected_response(fmt::format("unknown usbmuxd {} error code", name)));
}

Result<void> connect_result(const plist::Dictionary& reply) { return result_of_request(reply, "Connect"); }

asio::awaitable<Result<void>> UsbmuxdConnection::write_packet(const plist::Dictionary& dictionary) {
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);
  auto packet = RawPacket::make(dictionary, plist_version, plist_message, tag_);
  if (!packet) co_return fail(std::move(packet.error()));
  const std::vector<std::uint8_t> bytes = packet->encode();
  auto written = co_await socket_->write_all(bytes);
  if (!written) co_return fail(TethraError::socket(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> UsbmuxdConnection::read_reply_body() {
  if (!socket_) co_return fail(TethraError::Kind::NoEstablishedConnection);
  // After a Connect reply the same socket carries the phone's bytes, which belong to the next owner.
  auto frame = co_await read_one_frame<Incomplete>(*socket_, frame_reply);
  if (!frame) co_return fail(std::move(frame.error()));
  auto decoded = frame_reply(*frame);
  if (!decoded) co_return fail(std::move(decoded.error()));
  const auto& reply = std::get<ReplyFrame>(*decoded);
  logger()->debug("Reading {} bytes from muxer", reply.consumed - header_size);
  co_return std::vector(reply.body.begin(), reply.body.end());
}

asio::awaitable<Result<plist::Dictionary>> UsbmuxdConnection::read_plist() {
  auto body = co_await read_reply_body();
  if (!body) co_return fail(std::move(body.error()));
  co_return parsed_reply(*body);
}

asio::awaitable<Result<plist::Dictionary>> UsbmuxdConnection::exchange(const plist::Dictionary& request) {
  auto sent = co_await write_packet(request);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await read_plist();
}

asio::awaitable<Result<std::vector<UsbmuxdDevice>>> UsbmuxdConnection::list_devices() {
  auto reply = co_await exchange(list_devices_request());
  if (!reply) co_return fail(std::move(reply.error()));
  co_return devices_from_reply(*reply);
}

asio::awaitable<Result<PairingFile>> UsbmuxdConnection::get_pair_record(std::string udid) {
  logger()->debug("Getting pair record for {}", udid);
  auto sent = co_await write_packet(read_pair_record_request(udid));
  if (!sent) co_return fail(std::move(sent.error()));
  auto body = co_await read_reply_body();
  if (!body) co_return fail(std::move(body.error()));
  auto record = pair_record_from_body(*body);
  if (!record) {
    logger()->debug("No pairing record for {}: {}", udid, record.error().debug());
    co_return fail(std::move(record.error())
                       .with_cause(fmt::format("the daemon holds no usable pairing record for {}: this iPhone was "
                                               "never paired with this computer",
                                               udid)));
  }
  co_return record;
}

asio::awaitable<Result<Tethra>> UsbmuxdConnection::connect_to_device(std::uint32_t device_id, std::uint16_t port,
                                                                     std::string label) && {
  logger()->debug("Connecting to device {} on port {}", device_id, port);
  auto reply = co_await exchange(connect_request(device_id, port));
  if (!reply) co_return fail(std::move(reply.error()));
  auto accepted = connect_result(*reply);
  if (!accepted) co_return fail(std::move(accepted.error()));
  co_return Tethra(std::move(socket_), std::move(label));
}

asio::awaitable<Result<void>> UsbmuxdConnection::listen(std::string prog_name) {
  logger()->debug("Listening for devices as {}", prog_name);
  auto reply = co_await exchange(listen_request(prog_name));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return listen_result(*reply);
}

asio::awaitable<Result<DeviceEvent>> UsbmuxdConnection::next_event() {
  for (;;) {
    auto body = co_await read_reply_body();
    if (!body) {
      // A read cut short leaves the stream inside a message: nothing after it can be framed.
      socket_.reset();
      co_return fail(std::move(body.error()));
    }
    auto message = parsed_reply(*body);
    if (!message) co_return fail(std::move(message.error()));
    auto event = device_event_from_message(*message);
    if (!event) co_return fail(std::move(event.error()));
    if (*event) co_return std::move(**event);
  }
}

}  // namespace tethra::usbmuxd
