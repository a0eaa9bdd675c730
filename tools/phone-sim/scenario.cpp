/*
 * Builds the simulator's configuration from a scenario document and picks the fault to apply to a
 * request. load_scenario reads the phones first, then the devices, which may add phones with
 * default settings, and last the usbmuxd settings. Bad words or addresses throw while loading,
 * before any request is handled. Afterwards find_fault is called with the parsed rules, and the
 * use counter in each limited rule is the state that changes between calls.
 */
#include "scenario.hpp"

#include "network_services.hpp"
#include "remote/http2_server.hpp"
#include "sim.hpp"

#include <charconv>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>

namespace phone_sim {

namespace {

constexpr const char* amfi_domain = "com.apple.security.mac.amfi";

// Members that are absent leave the Fault's own defaults in place. When both body_text and
// body_base64 are given, the latter wins because it is read second.
Fault parse_fault(const Json& j) {
  Fault f;
  if (j.contains("number")) f.number = j["number"].get<std::int64_t>();
  if (j.contains("error")) f.error = j["error"].get<std::string>();
  if (j.contains("error_fields")) f.error_fields = j["error_fields"];
  if (j.contains("reply")) f.reply = j["reply"];
  if (j.contains("body_text")) f.body = j["body_text"].get<std::string>();
  if (j.contains("body_base64")) f.body = base64_decode(j["body_base64"].get<std::string>());
  if (j.contains("raw_base64")) f.raw = base64_decode(j["raw_base64"].get<std::string>());
  if (j.contains("binary")) f.binary = j["binary"].get<bool>();
  f.stall = j.value("stall", false);
  f.close = j.value("close", false);
  f.close_after = j.value("close_after", false);
  f.delay_ms = j.value("delay_ms", 0);
  return f;
}

std::vector<Rule> parse_rules(const Json& list) {
  std::vector<Rule> rules;
  for (const auto& j : list) {
    Rule r;
    // Without "match" the rule gets an empty object, which matches every request. Without "times"
    // it gets -1, which find_fault takes as no limit.
    r.match = j.value("match", Json::object());
    r.fault = parse_fault(j);
    r.times = j.value("times", -1);
    rules.push_back(std::move(r));
  }
  return rules;
}

// A null value takes the key away, so that a scenario can drop one of the defaults.
void set_value(std::vector<Value>& values, Value v) {
  // Removing the old entry first keeps at most one value per domain and key, and makes the last
  // call win. parse_phone relies on this to let later settings replace its defaults.
  std::erase_if(values, [&](const Value& e) { return e.domain == v.domain && e.key == v.key; });
  if (!v.value.is_null()) values.push_back(std::move(v));
}

// An explicit null counts as present and is returned as null, so "product_version": null reaches
// set_value and removes the default.
Json value_or(const Json& j, const char* key, Json fallback) { return j.contains(key) ? j[key] : fallback; }

// A phone's udid of today's form ends in its chip identifier in hexadecimal; older udids do not,
// and get one made up.
Json default_chip_id(const std::string& udid) {
  std::size_t dash = udid.find('-');
  if (dash == 8 && udid.size() == 25) {
    std::uint64_t value = 0;
    // The form is 8 characters, a dash and 16 hexadecimal digits, 25 in all. Comparing the end
    // pointer makes sure that every digit was consumed: "00008030-000000000000001A" gives 26,
    // while a stray letter such as G falls through to the fixed value.
    if (std::from_chars(udid.data() + 9, udid.data() + udid.size(), value, 16).ptr == udid.data() + udid.size()) {
      return value;
    }
  }
  return std::uint64_t{0x1C195E3A01801E};
}

PhoneConfig parse_phone(const std::string& udid, const Json& j) {
  PhoneConfig p;
  p.udid = udid;
  p.raw = j;
  // What every phone tells in the clear, and the shorthands most scenarios need.
  set_value(p.values, {"", "ProductVersion", value_or(j, "product_version", "17.4.1"), true, "MissingValue"});
  set_value(p.values, {"", "UniqueDeviceID", udid, j.value("udid_in_clear", true), "MissingValue"});
  set_value(p.values,
            {"", "UniqueChipID", value_or(j, "unique_chip_id", default_chip_id(udid)), false, "MissingValue"});
  if (j.contains("name")) set_value(p.values, {"", "DeviceName", j["name"], j.value("name_in_clear", true), "MissingValue"});
  if (j.contains("developer_mode")) {
    set_value(p.values, {amfi_domain, "DeveloperModeStatus", j["developer_mode"],
                         j.value("developer_mode_in_clear", false), "MissingValue"});
  }
  // Applied after the shorthands, so an entry with an empty domain and the key "ProductVersion"
  // replaces the one set above. A missing "key" or "value" throws.
  for (const auto& v : j.value("values", Json::array())) {
    set_value(p.values, {v.value("domain", ""), v.at("key").get<std::string>(), v.at("value"), v.value("clear", false),
                         v.value("clear_error", "MissingValue")});
  }
  const Json lockdown = j.value("lockdown", Json::object());
  p.lockdown_rules = parse_rules(lockdown.value("rules", Json::array()));
  p.lockdown_binary = lockdown.value("binary", false);
  p.tls13 = lockdown.value("tls", "1.3") == "1.3";

  // Every phone runs every registered service, lockdown's and those inside its network; a
  // scenario tunes them.
  Json services = j.value("services", Json::object());
  for (const auto& name : registered_services()) {
    if (!services.contains(name)) services[name] = Json::object();
  }
  for (const auto& service : network_services()) {
    if (!services.contains(service.name)) services[service.name] = Json::object();
    // Read once here, so that a knob of the wrong type stops the start instead of a connection.
    remote::Http2Settings::from(services[service.name]);
    remote::ReplyFaults::from(services[service.name]);
  }
  // The "rsd" object is not among the services, so its knobs need their own check. The results are
  // discarded, only the exceptions matter.
  remote::Http2Settings::from(j.value("rsd", Json::object()));
  remote::ReplyFaults::from(j.value("rsd", Json::object()));
  // Covers the services named in the scenario as well as the defaults filled in above, so this
  // loop has to come after them.
  for (const auto& [name, s] : services.items()) {
    ServiceConfig c;
    c.ssl = s.value("ssl", true);
    c.binary = s.value("binary", false);
    c.rules = parse_rules(s.value("rules", Json::array()));
    c.raw = s;
    p.services[name] = std::move(c);
  }

  const std::string record = j.value("pair_record", "present");
  if (record == "present") p.pair_record = PairRecordKind::Present;
  else if (record == "missing") p.pair_record = PairRecordKind::Missing;
  else if (record == "foreign") p.pair_record = PairRecordKind::Foreign;
  else if (record == "foreign_host") p.pair_record = PairRecordKind::ForeignHost;
  else if (record == "malformed") p.pair_record = PairRecordKind::Malformed;
  else throw std::runtime_error("pair_record must be present, missing, foreign, foreign_host or malformed");
  const std::string format = j.value("certificate_format", "pem");
  if (format == "pem") p.cert_format = CertFormat::Pem;
  else if (format == "der") p.cert_format = CertFormat::Der;
  else if (format == "base64") p.cert_format = CertFormat::Base64;
  else throw std::runtime_error("certificate_format must be pem, der or base64");
  return p;
}

// A socket address as the daemon stores it: BSD layout (length byte, then family 2 or 30), or
// the family first.
std::string socket_address(const std::string& text, bool family_first) {
  unsigned char v4[4], v6[16];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::string bytes(16, '\0');
    bytes[0] = family_first ? 2 : 16;
    bytes[1] = family_first ? 0 : 2;
    bytes[2] = static_cast<char>(0xf2);  // port 62078, which readers ignore
    bytes[3] = 0x7e;
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(4 + i)] = static_cast<char>(v4[i]);
    return bytes;
  }
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    std::string bytes(28, '\0');
    bytes[0] = family_first ? 30 : 28;
    bytes[1] = family_first ? 0 : 30;
    bytes[2] = static_cast<char>(0xf2);
    bytes[3] = 0x7e;
    // The address starts at byte 8, behind the four bytes of flow information, and the scope id in
    // the last four bytes stays zero.
    for (int i = 0; i < 16; ++i) bytes[static_cast<std::size_t>(8 + i)] = static_cast<char>(v6[i]);
    return bytes;
  }
  throw std::runtime_error("not an IP address: " + text);
}

DeviceEntry parse_device(const Json& j, std::uint32_t default_id) {
  DeviceEntry d;
  d.udid = j.at("udid").get<std::string>();
  d.device_id = j.value("device_id", default_id);
  d.connection_type = j.value("connection", "USB");
  // Explicit bytes win over "address" and are taken as they are, so a scenario can give an address
  // of any length or content. A Network device with neither gets a default address, and other
  // connection types get none.
  if (j.contains("address_bytes")) {
    std::string bytes;
    for (const auto& b : j["address_bytes"]) bytes += static_cast<char>(b.get<int>());
    d.network_address = bytes;
  } else if (j.contains("address")) {
    d.network_address = socket_address(j["address"].get<std::string>(), j.value("address_style", "bsd") == "family_first");
  } else if (d.connection_type == "Network") {
    d.network_address = socket_address("192.168.1.20", false);
  }
  d.properties = j.value("properties", Json::object());
  d.omit = j.value("omit", std::vector<std::string>{});
  return d;
}

bool matches(const Json& match, const Json& request, const Json& connection) {
  for (const auto& [key, wanted] : match.items()) {
    const Json* actual = nullptr;
    // The connection's own facts come before the request's members: if both have the key, the
    // request's value is not consulted. A key found in neither fails the match, even when the
    // wanted value is null.
    if (connection.contains(key)) actual = &connection[key];
    else if (request.is_object() && request.contains(key)) actual = &request[key];
    if (!actual || *actual != wanted) return false;
  }
  return true;
}

}  // namespace

Scenario load_scenario(const Json& doc) {
  Scenario s;
  s.raw = doc;
  // Kept in a named variable because items() only refers to the object it walks over, which must
  // live as long as the loop.
  const Json phones = doc.value("phones", Json::object());
  for (const auto& [udid, phone] : phones.items()) {
    s.phones[udid] = parse_phone(udid, phone);
  }
  std::uint32_t next_id = 1;
  for (const auto& j : doc.value("devices", Json::array())) {
    DeviceEntry d = parse_device(j, next_id);
    // Numbering continues from the last id used: when the second of three devices asks for 10, the
    // ids are 1, 10 and 11.
    next_id = d.device_id + 1;
    // Only a udid without a phone gets the defaults, so the phones must be parsed before this
    // loop. Two entries with the same udid, say one USB and one Network, share a single phone.
    if (!s.phones.contains(d.udid)) s.phones[d.udid] = parse_phone(d.udid, Json::object());
    s.devices.push_back(std::move(d));
  }
  const Json usbmuxd = doc.value("usbmuxd", Json::object());
  s.usbmuxd_rules = parse_rules(usbmuxd.value("rules", Json::array()));
  s.usbmuxd_binary = usbmuxd.value("binary", false);
  return s;
}

// Returns the first rule in list order that matches and has uses left, or null. The pointer refers
// into rules, so it is valid only while that vector stays unchanged.
const Fault* find_fault(const std::vector<Rule>& rules, const Json& request, const Json& connection) {
  for (const auto& rule : rules) {
    if (!matches(rule.match, request, connection)) continue;
    // The counter moves only after a match, and never for unlimited rules. With times 2 the
    // earlier counts are 0, 1 and 2, so the third match skips this rule and a later one may answer
    // instead.
    if (rule.times >= 0 && rule.used->fetch_add(1) >= rule.times) continue;
    return &rule.fault;
  }
  return nullptr;
}

}  // namespace phone_sim
