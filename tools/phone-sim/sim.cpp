/*
 * Holds the machinery that the simulator's connections share: the request record, the table of
 * service ports, the child processes, the published addresses and the sending of replies with
 * scripted faults. A lockdown service runs through serve_service, which finds the registered
 * handler, performs the TLS handshake if the scenario asks for it and hands the handler a
 * ServiceContext. The handler reads requests, looks up a fault and replies through that context,
 * which records each request it reads before returning it. Separate mutexes guard the record, the
 * port table and servers.json, while the child table uses atomics because a signal handler reads
 * it.
 */
#include "sim.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/wait.h>

namespace phone_sim {

// Stays 0 on a thread that serves no daemon connection, since real connections count from 1.
thread_local long current_connection = 0;

// An empty path leaves file_ null, which turns write into a no-op. Append mode keeps the lines of
// earlier runs.
Recorder::Recorder(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open the record file " + path);
}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

void Recorder::write(Json entry) {
  // The lock covers both the numbering and the output, so the order of lines in the file agrees
  // with seq.
  std::lock_guard lock(mutex_);
  if (!file_) return;
  Json line = {{"seq", ++sequence_}, {"connection", current_connection}};
  // Keys of the entry win over the two set above if they share a name.
  line.update(entry);
  // Invalid UTF-8 is replaced because the default handler would throw, and a client can send
  // arbitrary bytes. No indentation keeps each entry on one line.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

// Only allots a number and notes what it stands for; no socket is opened. The counter is shared by
// all phones: the first call gives 49152 and the next 49153, even for another UDID.
std::uint16_t Sim::open_service_port(const std::string& udid, const std::string& service) {
  std::lock_guard lock(mutex);
  std::uint16_t port = next_port++;
  service_ports[{udid, port}] = service;
  return port;
}

// The entry stays in the table after a lookup, so a port can be looked up again. A port handed out
// for one phone is unknown under another's UDID.
std::optional<std::string> Sim::service_at(const std::string& udid, std::uint16_t port) {
  std::lock_guard lock(mutex);
  auto it = service_ports.find({udid, port});
  if (it == service_ports.end()) return std::nullopt;
  return it->second;
}

void Sim::log(const std::string& line) const {
  if (verbose) std::cerr << "phone-sim: " + line + "\n" << std::flush;
}

namespace {
constexpr int max_children = 8;
std::atomic<int> children[max_children];
std::mutex publish_mutex;
}  // namespace

void adopt_child(int pid) {
  for (auto& slot : children) {
    // Reset for each slot, because a failed exchange overwrites it with the pid it found. The
    // exchange itself stops two threads from claiming the same free slot, which is one holding 0.
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Signals every child before waiting for the first, so they shut down side by side and not one
// after another.
void end_children() {
  for (auto& slot : children) {
    int pid = slot.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // Reaped here, or they would linger as zombies under an init that does not reap.
  for (auto& slot : children) {
    // Emptying the slot as it is read means a second call neither signals nor waits for a pid
    // already reaped.
    int pid = slot.exchange(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
}

void publish(Sim& sim, const std::string& key, const Json& value) {
  // Held over the whole read, change and rename; otherwise two servers publishing at once could
  // each drop the other's key.
  std::lock_guard lock(publish_mutex);
  std::filesystem::path path = std::filesystem::path(sim.work_dir) / "servers.json";
  Json all = Json::object();
  // Parsing without exceptions gives a discarded value for a malformed file, which the next test
  // turns into an empty object, as it does for anything else that is no object.
  if (std::ifstream in(path); in) all = Json::parse(in, nullptr, false);
  if (!all.is_object()) all = Json::object();
  all[key] = value;
  // Written whole and renamed, so that a reader never sees half a file.
  std::filesystem::path fresh = path;
  fresh += ".new";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the rename.
  std::ofstream(fresh) << all.dump(2) << "\n";
  std::filesystem::rename(fresh, path);
}

void stall_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Sent send_reply(Stream& stream, const BodyWriter& write_body, Json normal, const Fault* fault, const Json& error_base,
                bool binary) {
  bool close_after = false;
  if (fault) {
    // A delay combines with whatever else the fault asks for. After it the order is stall, close,
    // raw, body, and then the first of reply, error and number.
    if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->stall) stall_forever();
    if (fault->close) {
      // Abrupt, as when a phone is unplugged: no TLS close_notify either.
      ::shutdown(stream.fd(), SHUT_RDWR);
      return {false, nullptr};
    }
    close_after = fault->close_after;
    if (fault->raw) {
      // A frame whose header lies about its length, or half a frame: what the framing code must survive.
      bool ok = stream.write_all(*fault->raw);
      return {ok && !close_after, nullptr};
    }
    // Unlike raw, this goes through write_body, so the caller's framing is correct around contents
    // that need not be a property list.
    if (fault->body) {
      bool ok = write_body(*fault->body);
      return {ok && !close_after, nullptr};
    }
    if (fault->reply) {
      normal = *fault->reply;
    } else if (fault->error) {
      // Starts from the repeated keys and not from the normal reply. The extra fields are merged
      // last and can replace either: a base of {"Request": "X"} with error "E" gives {"Request":
      // "X", "Error": "E"}.
      normal = error_base;
      normal["Error"] = *fault->error;
      normal.update(fault->error_fields);
    } else if (fault->number) {
      normal = {{"MessageType", "Result"}, {"Number", *fault->number}};
    }
    if (fault->binary) binary = *fault->binary;
  }
  Plist value = plist_from_json(normal);
  bool ok = write_body(binary ? to_binary(value.get()) : to_xml(value.get()));
  return {ok && !close_after, normal};
}

// Keeps references to sim and phone, which must outlive the context, but owns the stream, which
// closes with it.
ServiceContext::ServiceContext(Sim& sim, const PhoneConfig& phone, std::string service, std::uint32_t device_id,
                               std::unique_ptr<Stream> stream)
    : sim_(sim), phone_(phone), service_(std::move(service)), device_id_(device_id), stream_(std::move(stream)) {}

const ServiceConfig& ServiceContext::config() const { return phone_.services.at(service_); }

void ServiceContext::record(Json entry) {
  Json line = {{"channel", "service"}, {"service", service_}, {"udid", phone_.udid}, {"device_id", device_id_},
               {"tls", stream_->is_tls()}};
  line.update(entry);
  sim_.recorder->write(std::move(line));
}

std::optional<Json> ServiceContext::read_request() {
  auto body = read_frame(*stream_);
  if (!body) return std::nullopt;
  Plist value = parse_plist(*body);
  // A handler must tell null from nullopt: null means a complete frame arrived and the connection
  // can go on, nullopt means no frame could be read.
  if (!value) {
    record({{"unparsable", base64_encode(*body)}});
    return Json(nullptr);
  }
  Json request = json_from_plist(value.get());
  record({{"request", request}});
  sim_.log(service_ + " <- " + request.dump());
  return request;
}

const Fault* ServiceContext::fault_for(const Json& request) const {
  return find_fault(config().rules, request, Json::object());
}

bool ServiceContext::reply(Json normal, const Fault* fault, const Json& error_base) {
  Stream& s = *stream_;
  return send_reply(s, [&](const std::string& body) { return write_frame(s, body); }, std::move(normal), fault,
                    error_base, config().binary)
      .keep_open;
}

namespace {

// A function-local static, because registrations run during static initialisation in an
// unspecified order across source files, and the map must exist for the first of them.
std::map<std::string, ServiceHandler>& registry() {
  static std::map<std::string, ServiceHandler> services;
  return services;
}

}  // namespace

// Registering a name again replaces the earlier handler.
void register_service(const std::string& name, ServiceHandler handler) { registry()[name] = std::move(handler); }

const ServiceHandler* find_service(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> registered_services() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : registry()) names.push_back(name);
  return names;
}

// A non-empty value other than "stall" ends in the shutdown below, so "close" needs no branch of
// its own.
bool tls_fault(Stream& stream, const Json& knobs) {
  const std::string fault = knobs.value("tls_fault", "");
  if (fault.empty()) return false;
  if (fault == "stall") stall_forever();
  // What a client meets in place of a TLS server: a peer speaking something else, or none.
  if (fault == "garbage") {
    // After the head of the client's hello, so that its TLS reads the answer rather than a reset.
    char record_head[5];
    if (stream.read_exact(record_head, sizeof record_head)) {
      stream.write_all(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"));
    }
  }
  ::shutdown(stream.fd(), SHUT_RDWR);
  return true;
}

void serve_service(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, const std::string& service,
                   std::unique_ptr<Stream> stream) {
  const ServiceHandler* handler = find_service(service);
  if (!handler) return;
  Json base = {{"channel", "service"}, {"service", service}, {"udid", phone.udid}, {"device_id", device_id}};
  if (phone.services.at(service).ssl) {
    if (tls_fault(*stream, phone.services.at(service).raw)) return;
    // The plain stream is given away here, so after a failed handshake there is nothing left to
    // serve; the outcome is recorded first either way.
    TlsAccept tls = accept_tls(std::move(stream), sim.tls_for(phone));
    Json event = base;
    event["event"] = "tls";
    event["ok"] = tls.stream != nullptr;
    if (tls.stream) event["version"] = tls.version;
    else event["failure"] = tls.failure;
    sim.recorder->write(event);
    if (!tls.stream) return;
    stream = std::move(tls.stream);
  }
  ServiceContext context(sim, phone, service, device_id, std::move(stream));
  (*handler)(context);
}

}  // namespace phone_sim
