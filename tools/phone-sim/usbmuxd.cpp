// The usbmuxd daemon's side: the device list, the pairing records, Connect, after which the
// client's socket carries a phone port's own bytes, and Listen, after which it carries the
// daemon's device messages.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>

#include "sim.hpp"

namespace phone_sim {

namespace {

constexpr std::uint16_t lockdown_port = 62078;
// A body bigger than this is not a request of this protocol.
constexpr std::uint32_t max_packet = 1024 * 1024;

// The Number of a Result reply. BadDevice also answers a request for a pairing record that is
// missing, and BadCommand covers both an unknown message type and a body that does not parse.
enum ResultCode : std::int64_t { Ok = 0, BadCommand = 1, BadDevice = 2, ConnectionRefused = 3 };

// Each byte is widened to 32 bits before the shift, so a top byte of 0x80 or more cannot run into
// the sign bit of an int. The bytes 10 00 00 00 in hexadecimal give 16.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

Json result(std::int64_t number) { return {{"MessageType", "Result"}, {"Number", number}}; }

struct DaemonClient {
  Sim& sim;
  std::unique_ptr<Stream> stream;
  std::uint32_t tag = 0;

  Sent answer(Json normal, const Fault* fault) {
    Stream& s = *stream;
    auto write_packet = [&](const std::string& body) {
      std::string packet;
      // The length counts the 16 header bytes as well: a body of 100 bytes is announced as 116.
      put_le32(packet, static_cast<std::uint32_t>(16 + body.size()));
      put_le32(packet, 1);  // version: property lists
      put_le32(packet, 8);  // message: property list
      put_le32(packet, tag);
      packet += body;
      return s.write_all(packet);
    };
    return send_reply(s, write_packet, std::move(normal), fault, Json::object(), sim.scenario.usbmuxd_binary);
  }

  Json list_devices() const {
    Json list = Json::array();
    for (const auto& d : sim.attachments.attached()) list.push_back(device_record(d));
    return {{"DeviceList", list}};
  }

  Json pair_record(const Json& request) const {
    std::string udid = request.value("PairRecordID", "");
    auto phone = sim.scenario.phones.find(udid);
    // An unknown phone and one whose record is missing get the same answer.
    if (phone == sim.scenario.phones.end()) return result(BadDevice);
    const PhoneConfig& p = phone->second;
    if (p.pair_record == PairRecordKind::Missing) return result(BadDevice);
    return {{"PairRecordData", {{"$data", base64_encode(record_bytes(udid, p))}}}};
  }

  // A phone's record never changes while the simulator runs, and encoding its keys was most of
  // what each ReadPairRecord cost the simulator: a benchmark's wall time counted it every time.
  std::string record_bytes(const std::string& udid, const PhoneConfig& p) const {
    {
      // The lock covers only the lookup, so encoding a record doesn't hold up other clients.
      std::lock_guard lock(sim.mutex);
      if (auto kept = sim.pair_records.find(udid); kept != sim.pair_records.end()) return kept->second;
    }
    std::string bytes;
    // Present passes the simulator's own identity in both places, Foreign passes the other
    // identity in both, and ForeignHost mixes the two.
    switch (p.pair_record) {
      case PairRecordKind::Missing:
        break;
      case PairRecordKind::Present:
        bytes = phone_sim::pair_record(sim.identity, udid, p.cert_format, sim.identity);
        break;
      case PairRecordKind::Foreign:
        bytes = phone_sim::pair_record(*sim.foreign, udid, p.cert_format, *sim.foreign);
        break;
      case PairRecordKind::ForeignHost:
        bytes = phone_sim::pair_record(sim.identity, udid, p.cert_format, *sim.foreign);
        break;
      case PairRecordKind::Malformed:
        bytes = "this is no property list";
        break;
    }
    std::lock_guard lock(sim.mutex);
    // Two clients may both miss and encode the same record. emplace keeps whichever came first,
    // and both callers return a copy of that one, made while the lock is still held.
    return sim.pair_records.emplace(udid, std::move(bytes)).first->second;
  }

  // Returns true when the socket now belongs to a phone port.
  bool connect(const Json& request, std::uint16_t port, const Fault* fault) {
    const std::optional<DeviceEntry> d = request.contains("DeviceID") && request["DeviceID"].is_number_integer()
                                             ? sim.attachments.find(request["DeviceID"].get<std::uint32_t>())
                                             : std::nullopt;
    if (!d) return answer(result(BadDevice), fault), false;
    const PhoneConfig& phone = sim.scenario.phones.at(d->udid);
    std::optional<std::string> service;
    if (port != lockdown_port) service = sim.service_at(d->udid, port);
    if (port != lockdown_port && !service) return answer(result(ConnectionRefused), fault), false;
    // Registered before the answer, so that a phone unplugged from now on cuts this connection too.
    auto hold = sim.attachments.hold(d->device_id, stream->fd());
    if (!hold) return answer(result(BadDevice), fault), false;

    Sent sent = answer(result(Ok), fault);
    if (!sent.keep_open) return true;  // the fault ended the connection
    if (sent.reply.value("Number", -1) != Ok) return false;
    sim.log("connected device " + std::to_string(d->device_id) + " port " + std::to_string(port));
    if (service) serve_service(sim, phone, d->device_id, *service, std::move(stream));
    else serve_lockdown(sim, phone, d->device_id, std::move(stream));
    return true;
  }

  // From now on the connection carries the daemon's messages only: one for every device
  // attached now, then one for each change, until the client hangs up.
  void listen() {
    std::shared_ptr<EventQueue> queue = sim.attachments.listen();
    sim.log("usbmuxd: a client listens");
    for (;;) {
      for (Json& message : queue->take()) {
        sim.recorder->write({{"channel", "usbmuxd"}, {"event", "notify"}, {"message", message}});
        if (!answer(std::move(message), nullptr).keep_open) return sim.attachments.unlisten(queue);
      }
      pollfd fds[2] = {{stream->fd(), POLLIN, 0}, {queue->wake_fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // Nothing the client sends now is a request; it is read only to see it hang up.
      char ignored[256];
      if (fds[0].revents != 0 && stream->read_some(ignored, sizeof ignored) == 0) break;
    }
    sim.attachments.unlisten(queue);
  }

  void run() {
    for (;;) {
      unsigned char header[16];
      if (!stream->read_exact(header, sizeof header)) return;
      std::uint32_t size = le32(header), version = le32(header + 4), message = le32(header + 8);
      tag = le32(header + 12);
      if (size < 16 || size - 16 > max_packet) return;
      std::string body(size - 16, '\0');
      if (!body.empty() && !stream->read_exact(body.data(), body.size())) return;

      Json entry = {{"channel", "usbmuxd"}, {"version", version}, {"message", message}, {"tag", tag}};
      Plist value = parse_plist(body);
      if (!value) {
        entry["unparsable"] = base64_encode(body);
        sim.recorder->write(entry);
        answer(result(BadCommand), nullptr);
        return;
      }
      Json request = json_from_plist(value.get());
      entry["request"] = request;
      std::string type = request.is_object() ? request.value("MessageType", "") : "";
      Json connection = Json::object();
      std::uint16_t port = 0;
      if (type == "Connect" && request.contains("PortNumber") && request["PortNumber"].is_number_integer()) {
        // The port travels in network byte order read as a host integer.
        auto wire = request["PortNumber"].get<std::int64_t>();
        port = static_cast<std::uint16_t>(((wire & 0xff) << 8) | ((wire >> 8) & 0xff));
        connection["port"] = port;
        entry["port"] = port;
      }
      sim.recorder->write(entry);
      sim.log("usbmuxd <- " + request.dump());

      const Fault* fault = find_fault(sim.scenario.usbmuxd_rules, request, connection);
      if (type == "Connect") {
        if (connect(request, port, fault)) return;
        continue;
      }
      if (type == "Listen") {
        Sent sent = answer(result(Ok), fault);
        if (!sent.keep_open) return;
        if (!sent.reply.is_object() || sent.reply.value("Number", -1) != Ok) continue;
        listen();
        return;
      }
      Json reply;
      if (type == "ListDevices") reply = list_devices();
      else if (type == "ReadPairRecord") reply = pair_record(request);
      else if (type == "ReadBUID") reply = {{"BUID", sim.identity.system_buid}};
      else reply = result(BadCommand);
      if (!answer(reply, fault).keep_open) return;
    }
  }
};

}  // namespace

// Serves one client on the calling thread. run() returns when the client leaves, sends an unusable
// packet, loses its connection to a fault, or has had its socket handed to a phone port.
void serve_daemon_client(Sim& sim, long connection, int fd) {
  current_connection = connection;
  DaemonClient{sim, std::make_unique<PlainStream>(fd)}.run();
}

}  // namespace phone_sim
