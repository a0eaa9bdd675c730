#pragma once
// What each simulated phone answers, read from a JSON scenario file (README.md lists the keys).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity.hpp"
#include "plist_json.hpp"

namespace phone_sim {

// How one request is answered when it should not be answered normally.
struct Fault {
  std::optional<std::int64_t> number;  // usbmuxd: a Result with this Number
  std::optional<std::string> error;    // phone services: a reply carrying "Error"
  Json error_fields = Json::object();  // more keys beside "Error" (ErrorString, DetailedError)
  std::optional<Json> reply;           // this whole reply instead of the normal one
  std::optional<std::string> body;     // these bytes as the frame body (not a property list)
  std::optional<std::string> raw;      // these bytes verbatim instead of the reply, framing included
  std::optional<bool> binary;          // the reply as a binary property list, or as XML
  bool stall = false;                  // never answer, keep the connection open
  bool close = false;                  // hang up instead of answering
  bool close_after = false;            // answer, then hang up
  int delay_ms = 0;
};

// A fault applied to the requests whose fields equal every field of match. The extra match keys
// "session" (lockdown: inside a TLS session) and "port" (usbmuxd Connect: the port in host order)
// describe the connection rather than the request. times limits how often the rule applies.
struct Rule {
  Json match = Json::object();
  Fault fault;
  int times = -1;
  std::shared_ptr<std::atomic<int>> used = std::make_shared<std::atomic<int>>(0);
};

struct Value {
  std::string domain;  // empty: no domain
  std::string key;
  Json value;
  bool clear = false;                       // answered without a session
  std::string clear_error = "MissingValue";  // the refusal outside a session otherwise
};

struct ServiceConfig {
  bool ssl = true;
  bool binary = false;
  std::vector<Rule> rules;
  Json raw = Json::object();  // the whole scenario object, for services with knobs of their own
};

enum class PairRecordKind { Present, Missing, Foreign, ForeignHost, Malformed };

struct PhoneConfig {
  std::string udid;
  std::vector<Value> values;
  std::vector<Rule> lockdown_rules;
  bool lockdown_binary = false;
  std::map<std::string, ServiceConfig> services;
  PairRecordKind pair_record = PairRecordKind::Present;
  CertFormat cert_format = CertFormat::Pem;
  bool tls13 = true;
  Json raw = Json::object();
};

// One entry of the daemon's device list.
struct DeviceEntry {
  std::string udid;
  std::uint32_t device_id = 0;
  std::string connection_type = "USB";
  std::optional<std::string> network_address;  // raw sockaddr bytes
  Json properties = Json::object();            // added to, or replacing, the usual ones
  std::vector<std::string> omit;               // property keys left out
};

struct Scenario {
  std::vector<DeviceEntry> devices;
  std::map<std::string, PhoneConfig> phones;
  std::vector<Rule> usbmuxd_rules;
  bool usbmuxd_binary = false;
  Json raw = Json::object();  // the whole document, for the servers beside the phone
};

// Throws std::runtime_error naming the faulty key.
Scenario load_scenario(const Json& document);

// The first rule that matches and has uses left; null when the request is answered normally.
const Fault* find_fault(const std::vector<Rule>& rules, const Json& request, const Json& connection);

}  // namespace phone_sim
