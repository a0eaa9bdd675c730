// The most verbose logging must still keep the pairing secret: no private key and no pairing
// record may reach the output, in whatever form a log line could render them.
#include <cstdio>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tethra/base/base64.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

constexpr const char* udid = "00008110-001C195E3A01801E";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(const std::string& bytes) { return tethra::bytes::base64_encode(bytes_of(bytes)); }

std::string unbase64(const std::string& text) {
  auto bytes = tethra::bytes::base64_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string hex(const std::string& bytes, bool upper) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", b);
    out += digits;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// What a leak of this secret text would look like in a log line: its own lines, its base64 (a
// property-list data value), its hex, and for a PEM key the hex of the key bytes inside.
std::vector<std::string> renderings(const std::string& secret, bool pem) {
  std::vector<std::string> out = {base64(secret).substr(0, 60), hex(secret.substr(64, 32), false),
                                  hex(secret.substr(64, 32), true)};
  if (pem) {
    std::string body;
    for (const auto& line : lines_of(secret)) {
      if (line.starts_with("-----")) continue;
      out.push_back(line);
      body += line;
    }
    std::string der = unbase64(body);
    out.push_back(hex(der.substr(40, 32), false));
    out.push_back(hex(der.substr(40, 32), true));
  }
  return out;
}

// Every rendering of the simulator's keys, escrow bag and pairing record, and of `extra`, that a
// log line could show: none may be in `output`.
void expect_no_secret(const PhoneSim& sim, const std::string& output,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  Json secrets = sim.secrets();
  std::vector<std::pair<std::string, std::string>> needles = {{"PEM label", "PRIVATE KEY"}};
  for (const char* key : {"host_private_key", "root_private_key", "device_private_key"}) {
    for (const auto& r : renderings(secrets[key].get<std::string>(), true)) needles.emplace_back(key, r);
  }
  std::string record = unbase64(secrets["pair_records"][udid].get<std::string>());
  for (const auto& r : renderings(record, false)) needles.emplace_back("pairing record", r);
  std::string escrow = unbase64(secrets["escrow_bag"].get<std::string>());
  needles.emplace_back("escrow bag", base64(escrow).substr(0, 40));
  needles.emplace_back("escrow bag", hex(escrow.substr(0, 16), false));
  needles.emplace_back("escrow bag", hex(escrow.substr(0, 16), true));
  for (const auto& [what, secret] : extra) {
    for (const auto& r : renderings(secret, false)) needles.emplace_back(what, r);
    // A debug rendering of a data value shows its first bytes in hex.
    needles.emplace_back(what, hex(secret.substr(0, 24), false));
    needles.emplace_back(what, hex(secret.substr(0, 24), true));
  }
  // The record's own rendering of the host key, as a hex dump of the packet would show it.
  auto at = record.find("<key>HostPrivateKey</key>");
  ASSERT_NE(at, std::string::npos);
  auto data = record.find("<data>", at) + 6;
  std::string inside = record.substr(record.find_first_not_of("\n\t", data), 32);
  needles.emplace_back("pairing record host key", inside);
  needles.emplace_back("pairing record host key", hex(inside, false));
  needles.emplace_back("pairing record host key", hex(inside, true));

  for (const auto& [what, needle] : needles) {
    auto found = output.find(needle);
    EXPECT_EQ(found, std::string::npos) << what << " appears in the output as \"" << needle << "\": ..."
                                        << output.substr(found == std::string::npos ? 0 : found, 200);
  }
}

TEST(Secrets, StayOutOfTraceLogs) {
  // Values only inside a session, so that every path that handles the record runs: the pairing
  // record read, the TLS configuration from its keys, the service's second TLS.
  PhoneSim sim(Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
                    {"phones", {{udid, {{"name", "Ada"}, {"name_in_clear", false}, {"developer_mode", true}}}}}}
                   .dump());
  const std::map<std::string, std::string> trace = {{"SPDLOG_LEVEL", "trace"}, {"NO_COLOR", "1"}};
  auto list = sim.cli({"list"}, trace);
  auto reveal = sim.cli({"reveal-developer-mode", udid}, trace);
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(reveal.status, 0) << reveal.err;
  const std::string output = list.out + list.err + reveal.out + reveal.err;
  // The search means something only if trace logging did run.
  EXPECT_NE(output.find("DeviceName"), std::string::npos) << "no trace output";

  expect_no_secret(sim, output, {});
}

// The whole loading of the developer tools as well: the files, the signing server's ticket, the
// upload and the mount, then the location session.
TEST(Secrets, StayOutOfTraceLogsWhileLoading) {
  std::string ticket = "IM4M";
  for (int i = 0; ticket.size() < 128; ++i) ticket += static_cast<char>(i * 37 + 11);
  Json scenario = {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
                   {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}, {"developer_tools", false}}}}},
                   {"tss", {{"ticket", base64(ticket)}}}};
  PhoneSim sim(scenario.dump(), {.servers = true});
  auto env = sim.developer_env();
  env["SPDLOG_LEVEL"] = "trace";
  env["NO_COLOR"] = "1";
  auto set = sim.cli({"set", udid, "1", "2"}, env);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_EQ(sim.events("mount").size(), 1u) << "the developer tools were not loaded";
  const std::string output = set.out + set.err;
  EXPECT_NE(output.find("MountImage"), std::string::npos) << "no trace output";
  expect_no_secret(sim, output, {{"ticket", ticket}});
}

}  // namespace
