#pragma once
// The state that every connection of the simulator shares: the scenario, the pairing, the TLS
// server contexts, the record of requests, and the service ports that lockdown handed out.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments.hpp"
#include "identity.hpp"
#include "plist_json.hpp"
#include "scenario.hpp"
#include "stream.hpp"

namespace phone_sim {

// The daemon connection that the current thread serves, numbered from 1 in order of arrival;
// every record line carries it, so that a test can tell connections apart.
extern thread_local long current_connection;

// Appends one JSON line per request received, flushed before the reply goes out, so that a
// test that has seen a reply also finds its request in the file.
class Recorder {
 public:
  explicit Recorder(const std::string& path);
  ~Recorder();
  void write(Json entry);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  long sequence_ = 0;
};

struct Sim {
  Scenario scenario;
  Identity identity;
  std::unique_ptr<Identity> foreign;  // a pairing made with some other computer
  Context tls12;
  Context tls13;
  std::unique_ptr<Recorder> recorder;
  bool verbose = false;
  // Where servers beside the phone keep their files and publish their addresses (servers.json);
  // empty: no such servers run.
  std::string work_dir;
  // The developer disk image files that the web server serves (BuildManifest.plist and
  // Image.dmg.trustcache); the signing server reads the manifest from there too.
  std::string developer_files;

  std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, std::string> service_ports;  // (udid, port)
  std::uint16_t next_port = 49152;
  std::map<std::string, std::string> pair_records;  // by UDID, the bytes each phone's record is served as
  // The devices plugged in now; it has a lock of its own.
  Attachments attachments;

  SSL_CTX* tls_for(const PhoneConfig& phone) const { return phone.tls13 ? tls13.get() : tls12.get(); }
  std::uint16_t open_service_port(const std::string& udid, const std::string& service);
  std::optional<std::string> service_at(const std::string& udid, std::uint16_t port);
  void log(const std::string& line) const;
};

// What was sent for a request, and whether the connection goes on.
struct Sent {
  bool keep_open = true;
  Json reply;  // null when no property list went out
};

using BodyWriter = std::function<bool(const std::string& body)>;

// Answers one request: normally with normal, or as the fault says. error_base holds the keys
// that a phone repeats from the request beside "Error".
Sent send_reply(Stream& stream, const BodyWriter& write_body, Json normal, const Fault* fault, const Json& error_base,
                bool binary);

[[noreturn]] void stall_forever();
// The knob "tls_fault" of a TLS endpoint, applied where its handshake would start: "close" hangs
// up, "stall" never answers, "garbage" answers with bytes that are no TLS. True when it took over.
bool tls_fault(Stream& stream, const Json& knobs);

// Children of the simulator (the web server) are ended with it: the signal handler that stops the
// simulator sends them SIGTERM, so only async-signal-safe work happens there.
void adopt_child(int pid);
void end_children();

// Adds key = value to the work folder's servers.json, which a test reads for the servers' addresses.
void publish(Sim& sim, const std::string& key, const Json& value);

// The phone's end of a service that lockdown started, handed over once the client connected to
// the service port (and after the service's TLS handshake when the service uses TLS).
class ServiceContext {
 public:
  ServiceContext(Sim& sim, const PhoneConfig& phone, std::string service, std::uint32_t device_id,
                 std::unique_ptr<Stream> stream);

  Sim& sim() { return sim_; }
  const PhoneConfig& phone() const { return phone_; }
  const std::string& service() const { return service_; }
  // The service's scenario object: "ssl", "binary", "rules", and whatever else the service reads.
  const ServiceConfig& config() const;
  std::uint32_t device_id() const { return device_id_; }
  Stream& stream() { return *stream_; }
  std::unique_ptr<Stream>& stream_slot() { return stream_; }

  // One length-prefixed property list, recorded; nullopt when the client has gone. A body that
  // is no property list is recorded as {"unparsable": <base64>} and returned as null.
  std::optional<Json> read_request();
  const Fault* fault_for(const Json& request) const;
  // The normal reply or the fault's; false when the connection is to end.
  bool reply(Json normal, const Fault* fault, const Json& error_base = Json::object());
  void record(Json entry);

 private:
  Sim& sim_;
  const PhoneConfig& phone_;
  std::string service_;
  std::uint32_t device_id_;
  std::unique_ptr<Stream> stream_;
};

// Services register themselves from their own files with a static ServiceRegistration; the
// handler runs on the connection's thread and returns when the service ends.
using ServiceHandler = std::function<void(ServiceContext&)>;
void register_service(const std::string& name, ServiceHandler handler);
const ServiceHandler* find_service(const std::string& name);
std::vector<std::string> registered_services();

struct ServiceRegistration {
  ServiceRegistration(const std::string& name, ServiceHandler handler) { register_service(name, std::move(handler)); }
};

void serve_lockdown(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, std::unique_ptr<Stream> stream);
void serve_service(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, const std::string& service,
                   std::unique_ptr<Stream> stream);
void serve_daemon_client(Sim& sim, long connection, int fd);
// Takes commands on a Unix socket at path, one JSON object a line, from a thread of its own
// (README.md lists them).
void start_control(Sim& sim, const std::string& path);

}  // namespace phone_sim
