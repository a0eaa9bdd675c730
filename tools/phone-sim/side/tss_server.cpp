// The signing server beside the phone: answers a personalization request with a ticket when the
// request is what a host must send for one of the scenario's phones, and with a non-success
// otherwise. Every request is recorded with its headers and its keys in the order they came.
//
// The scenario's top-level "tss" object tunes it: "status": N and "message": "..." answer that
// non-success to every request; "answer": "..." answers these bytes verbatim; "http_status": N
// (200); "html_error": N answers an HTML error page with that status, as a web server in front
// of the signing server does; "ticket": "<base64>" is the ticket handed out (else one made for the phone); "close":
// true hangs up without an answer; "stall": true keeps the connection open and never answers.
// The web server passes its /TSS/ path on to this one, so tss_url_https reaches it over TLS too.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <charconv>

#include "image_mounter.hpp"
#include "network_services.hpp"
#include "side/http.hpp"

namespace phone_sim {

namespace {

// Start appends this to the published address and check compares the request target with it
// verbatim, so the query string counts as part of the match.
constexpr const char* path = "/TSS/controller?action=2";

// Accepts the 8-4-4-4-12 layout with upper-case hexadecimal digits only: dashes belong at indexes
// 8, 13, 18 and 23, and a lower-case letter fails. Index 14, the first digit of the third group,
// must be 4, which marks a random UUID.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4';
}

// Property list data is represented in JSON as an object holding base64 text. Expected values have
// to be built the same way, because check compares whole JSON values and not decoded bytes.
Json data_value(const std::string& bytes) { return {{"$data", base64_encode(bytes)}}; }

// A manifest identifier, written as an integer or as hexadecimal text.
std::optional<std::uint64_t> identifier(const Json& value) {
  if (value.is_number_integer()) return value.get<std::uint64_t>();
  if (!value.is_string()) return std::nullopt;
  // Text is read as base 16 with or without the prefix, so the string "0x10" and the string "10"
  // both give 16, while the JSON integer 10 stays 10.
  std::string text = value.get<std::string>();
  if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
  std::uint64_t out = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The parser stops at the first character that is no hexadecimal digit, so "12zz" would pass as
  // 0x12 without the test of end. Text too large for 64 bits sets error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

std::optional<Json> read_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  Plist parsed = parse_plist(bytes.str());
  if (!parsed) return std::nullopt;
  return json_from_plist(parsed.get());
}

// The builds of the served manifest, then those of the newer one: a host may hold either.
std::optional<Json> build_identities(const Sim& sim) {
  if (sim.developer_files.empty()) return std::nullopt;
  auto served = read_manifest(std::filesystem::path(sim.developer_files) / "BuildManifest.plist");
  if (!served) return std::nullopt;
  Json identities = served->value("BuildIdentities", Json::array());
  if (auto newer = read_manifest(newer_build_manifest_path(sim))) {
    for (const auto& identity : newer->value("BuildIdentities", Json::array())) identities.push_back(identity);
  }
  return identities;
}

// Collects problems instead of stopping at the first, so that one refusal names several mistakes.
// It keeps a reference to the request, which must outlive it.
struct Checker {
  const Json& request;
  std::vector<std::string> problems;

  // Presence is tested first because reading an absent key of a const JSON object is not allowed.
  // Types count as well as values: a boolean true does not satisfy a wanted 1.
  void expect(const char* key, const Json& wanted) {
    if (!request.contains(key)) problems.push_back(std::string("no ") + key);
    else if (request[key] != wanted) problems.push_back(std::string(key) + " is " + request[key].dump());
  }
  std::optional<std::uint64_t> number(const char* key) {
    if (request.contains(key) && request[key].is_number_integer()) return request[key].get<std::uint64_t>();
    problems.push_back(std::string("no integer ") + key);
    return std::nullopt;
  }
};

// What is wrong with the request, for the phone whose chip identifier it names; empty when a
// ticket is due.
std::vector<std::string> check(const Sim& sim, const side::Request& http, const Json& request,
                               const PhoneConfig*& phone) {
  Checker c{request, {}};
  if (http.method != "POST") c.problems.push_back("method " + http.method);
  if (http.target != path) c.problems.push_back("target " + http.target);
  if (http.header("Cache-Control") != "no-cache") c.problems.push_back("Cache-Control");
  if (http.header("Content-Type") != "text/xml; charset=\"utf-8\"") c.problems.push_back("Content-Type");
  if (http.header("User-Agent") != "InetURL/1.0") c.problems.push_back("User-Agent");
  if (!http.body.starts_with("<?xml")) c.problems.push_back("body is no XML property list");
  if (!request.is_object()) {
    c.problems.push_back("request is no dictionary");
    return c.problems;
  }
  c.expect("@HostPlatformInfo", "mac");
  c.expect("@VersionInfo", "libauthinstall-1033.0.2");
  if (!request.contains("@UUID") || !request["@UUID"].is_string() || !is_uuid(request["@UUID"].get<std::string>())) {
    c.problems.push_back("@UUID");
  }
  c.expect("@ApImg4Ticket", true);
  c.expect("@BBTicket", true);
  c.expect("ApProductionMode", true);
  c.expect("ApSecurityDomain", 1);
  c.expect("ApSecurityMode", true);
  c.expect("UID_MODE", false);
  c.expect("SepNonce", data_value(std::string(20, '\0')));
  auto board = c.number("ApBoardID");
  auto chip = c.number("ApChipID");
  auto ecid = c.number("ApECID");
  if (!request.contains("ApNonce") || !request["ApNonce"].is_object()) c.problems.push_back("no data ApNonce");

  phone = nullptr;
  for (const auto& [udid, p] : sim.scenario.phones) {
    if (ecid && unique_chip_id(p) == ecid) phone = &p;
  }
  if (!phone) {
    c.problems.push_back("no phone has this ApECID");
    return c.problems;
  }
  c.expect("ApNonce", data_value(personalization_nonce(*phone)));
  Json identifiers = personalization_identifiers(*phone);
  if (identifiers.value("BoardId", Json()) != Json(board.value_or(~0ull))) {
    c.problems.push_back("ApBoardID is not the phone's");
  }
  if (identifiers.value("ChipID", Json()) != Json(chip.value_or(~0ull))) {
    c.problems.push_back("ApChipID is not the phone's");
  }
  for (const auto& [key, value] : identifiers.items()) {
    if (key.starts_with("Ap,")) c.expect(key.c_str(), value);
  }

  // Every trusted item of the phone's build identity, without its Info, and with its digest.
  if (auto identities = build_identities(sim); identities && board && chip) {
    const Json* identity = nullptr;
    for (const auto& candidate : *identities) {
      if (!identity && candidate.is_object() && identifier(candidate.value("ApBoardID", Json())) == board &&
          identifier(candidate.value("ApChipID", Json())) == chip) {
        identity = &candidate;
      }
    }
    if (!identity) {
      c.problems.push_back("no build identity for this board and chip");
      return c.problems;
    }
    const Json items = identity->value("Manifest", Json::object());
    for (const auto& [key, item] : items.items()) {
      if (!item.is_object() || item.value("Trusted", Json()) != true || !item.contains("Info")) continue;
      if (!request.contains(key) || !request[key].is_object()) {
        c.problems.push_back("no " + key);
        continue;
      }
      const Json& sent = request[key];
      if (sent.contains("Info")) c.problems.push_back(key + " holds Info");
      Json digest = item.value("Digest", data_value(""));
      if (sent.value("Digest", Json()) != digest) c.problems.push_back(key + " Digest");
      if (sent.value("Trusted", Json()) != true) c.problems.push_back(key + " Trusted");
    }
  }
  return c.problems;
}

std::string response(int status, const std::string& body, const std::string& type = "text/xml") {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What a web server in front of the signing server sends when the server behind it is away.
std::string html_error_page(int status) {
  const std::string title = std::to_string(status) + " Service Unavailable";
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

void serve(Sim& sim, int fd) {
  const Json knobs = sim.scenario.raw.value("tss", Json::object());
  side::ReadResult read = side::read_request(fd, 16 * 1024 * 1024);
  if (!read.request) {
    sim.recorder->write({{"channel", "tss"}, {"event", "unreadable"}, {"failure", read.failure}});
    return;
  }
  const side::Request& http = *read.request;
  Json request = nullptr;
  if (Plist parsed = parse_plist(http.body)) request = json_from_plist(parsed.get());
  const PhoneConfig* phone = nullptr;
  std::vector<std::string> problems = check(sim, http, request, phone);

  std::string body;
  std::string ticket;
  if (knobs.contains("answer")) {
    body = knobs["answer"].get<std::string>();
  } else if (knobs.contains("status")) {
    body = "STATUS=" + knobs["status"].dump() + "&MESSAGE=" + knobs.value("message", "An internal error occurred.");
  } else if (!problems.empty()) {
    std::string message;
    for (const auto& p : problems) message += (message.empty() ? "" : "; ") + p;
    body = "STATUS=94&MESSAGE=" + message;
  } else {
    ticket = knobs.contains("ticket") ? base64_decode(knobs["ticket"].get<std::string>())
                                      : "IM4M ticket for ECID " + std::to_string(*unique_chip_id(*phone)) +
                                            " nonce " + base64_encode(personalization_nonce(*phone));
    Plist answer = plist_from_json({{"ApImg4Ticket", data_value(ticket)}});
    body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + to_xml(answer.get());
    remember_ticket(ticket);
  }
  Json headers = Json::array();
  for (const auto& [name, value] : http.headers) headers.push_back({name, value});
  Json line = {{"channel", "tss"}, {"method", http.method}, {"target", http.target}, {"headers", headers},
               {"request", request}, {"problems", problems}, {"ticket", !ticket.empty()}};
  if (phone) line["udid"] = phone->udid;
  sim.recorder->write(std::move(line));
  sim.log("tss: " + std::string(ticket.empty() ? "refused" : "ticket") + " " + Json(problems).dump());
  if (knobs.value("close", false)) return;
  if (knobs.value("stall", false)) stall_forever();
  if (knobs.contains("html_error")) {
    const int status = knobs["html_error"].get<int>();
    side::write_all(fd, response(status, html_error_page(status), "text/html"));
    return;
  }
  side::write_all(fd, response(knobs.value("http_status", 200), body));
}

// The local static is made once, on the first call from either start or signing_server_port, so
// both see the same port whichever runs first.
const side::Listener& listener() {
  static const side::Listener made = side::listen_loopback();
  return made;
}

// The listener is made while the address is being composed, before a reader can find it in
// servers.json. The handler holds sim by reference, so sim must outlive the serving loop.
void start(Sim& sim) {
  publish(sim, "tss_url", "http://127.0.0.1:" + std::to_string(listener().port) + path);
  side::serve_forever(listener(), [&sim](int fd) { serve(sim, fd); });
}

const SideServerRegistration registration("signing server", start);

}  // namespace

std::uint16_t signing_server_port() { return listener().port; }

}  // namespace phone_sim
