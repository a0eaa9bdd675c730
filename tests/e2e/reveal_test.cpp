// "reveal-developer-mode" against simulated phones: the AMFI request on the wire, and the one
// line a user reads for each way it can fail.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* amfi = "com.apple.amfi.lockdown";

// One USB phone, with the given phone object and daemon rules.
std::string one_phone(Json phone, Json usbmuxd_rules = Json::array()) {
  return Json{{"devices", {{{"udid", udid}, {"device_id", 4}, {"connection", "USB"}}}},
              {"phones", {{udid, phone}}},
              {"usbmuxd", {{"rules", usbmuxd_rules}}}}
      .dump();
}

Json amfi_reply(Json rule) { return {{"services", {{amfi, {{"rules", {rule}}}}}}}; }
Json lockdown_rule(Json rule) { return {{"lockdown", {{"rules", {rule}}}}}; }

std::vector<Json> amfi_requests(const PhoneSim& sim) {
  std::vector<Json> out;
  for (const auto& r : sim.requests("service")) {
    if (r["service"] == amfi) out.push_back(r);
  }
  return out;
}

TEST(RevealDeveloperMode, AsksAmfiOverTheServiceTls) {
  PhoneSim sim(one_phone({{"name", "Ada"}}));
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  std::vector<std::string> service_starts;
  for (const auto& r : sim.requests("lockdown")) {
    if (r["request"]["Request"] != "StartService") continue;
    EXPECT_TRUE(r["tls"].get<bool>());
    service_starts.push_back(r["request"].dump());
  }
  EXPECT_EQ(service_starts,
            std::vector<std::string>{R"({"Request":"StartService","Service":"com.apple.amfi.lockdown"})"});
  auto requests = amfi_requests(sim);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"].dump(), R"({"action":0})");
  EXPECT_TRUE(requests[0]["tls"].get<bool>());
  // Once for the lockdown session, once for the service's own TLS.
  EXPECT_EQ(sim.count("usbmuxd", "MessageType", "ReadPairRecord"), 2);
}

TEST(RevealDeveloperMode, SpeaksPlainWhenTheServiceAsksForNoTls) {
  PhoneSim sim(one_phone({{"services", {{amfi, {{"ssl", false}}}}}}));
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 0) << run.err;
  auto requests = amfi_requests(sim);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["tls"].get<bool>());
  EXPECT_EQ(sim.count("usbmuxd", "MessageType", "ReadPairRecord"), 1);
}

TEST(RevealDeveloperMode, PrefersTheUsbEntryOfAPhone) {
  PhoneSim sim(Json{{"devices",
                     {{{"udid", udid}, {"device_id", 1}, {"connection", "Network"}, {"address", "10.0.0.9"}},
                      {{"udid", udid}, {"device_id", 2}, {"connection", "USB"}}}}}
                   .dump());
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 0) << run.err;
  int connects = 0;
  for (const auto& r : sim.requests("usbmuxd")) {
    if (r["request"]["MessageType"] != "Connect") continue;
    ++connects;
    EXPECT_EQ(r["request"]["DeviceID"], 2) << r.dump();
  }
  EXPECT_GT(connects, 0);
}

TEST(RevealDeveloperMode, JudgesTheReplyByTheSuccessKeyAlone) {
  struct Case {
    const char* name;
    Json rule;
    int status;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"success true", Json::object(), 0, ""},
      {"success false", {{"reply", {{"success", false}}}}, 0, ""},
      {"success as a binary property list", {{"reply", {{"success", true}}}, {"binary", true}}, 0, ""},
      {"empty reply", {{"reply", Json::object()}}, 1,
       "unexpected response from device: missing success key in reveal developer mode response\n"},
      {"error beside success",
       {{"reply", {{"success", true}, {"Error", "DeviceLocked"}}}},
       1,
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(amfi_reply(c.rule)));
    auto run = sim.cli({"reveal-developer-mode", udid});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(RevealDeveloperMode, TellsTheUserWhatWentWrong) {
  struct Case {
    const char* name;
    std::string scenario;
    const char* err;
  };
  const Json start_service = {{"Request", "StartService"}};
  const std::vector<Case> cases = {
      {"phone does not trust this computer", one_phone({{"pair_record", "foreign"}}),
       "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.\n"},
      {"phone refuses the session", one_phone(lockdown_rule({{"match", {{"Request", "StartSession"}}},
                                                             {"error", "InvalidHostID"}})),
       "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.\n"},
      {"phone locked", one_phone(lockdown_rule({{"match", start_service}, {"error", "DeviceLocked"}})),
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.\n"},
      {"Developer Mode off",
       one_phone(amfi_reply({{"error", "Error Domain=AMFI Code=1 \"Developer mode is not enabled.\""}})),
       "Turn on Developer Mode on the iPhone: Settings \u203a Privacy & Security \u203a Developer Mode.\n"},
      {"no pairing record", one_phone({{"pair_record", "missing"}}),
       "unexpected response from device: missing PairRecordData in pair record response\n"},
      {"pairing record unreadable", one_phone({{"pair_record", "malformed"}}),
       "unexpected response from device: failed to parse raw pairing file from bytes\n"},
      {"daemon refuses the lockdown port", one_phone(Json::object(), {{{"match", {{"port", 62078}}}, {"number", 3}}}),
       "device refused connection\n"},
      {"daemon refuses the service port",
       one_phone(Json::object(), {{{"match", {{"MessageType", "Connect"}, {"port", 49152}}}, {"number", 3}}}),
       "device refused connection\n"},
      {"session not switched to TLS",
       one_phone(lockdown_rule({{"match", {{"Request", "StartSession"}}},
                                {"reply", {{"Request", "StartSession"}, {"EnableSessionSSL", false}}}})),
       "unexpected response from device: EnableSessionSSL is false in StartSession response\n"},
      {"service refused", one_phone(lockdown_rule({{"match", start_service}, {"error", "InvalidService"}})),
       "unknown error `InvalidService` returned from device\n"},
      {"service start without a port",
       one_phone(lockdown_rule({{"match", start_service}, {"reply", {{"Request", "StartService"}}}})),
       "unexpected response from device: missing Port in StartService response\n"},
      {"phone hangs up before the AMFI reply", one_phone(amfi_reply({{"close", true}})),
       "device socket io failed\n"},
      {"AMFI reply is no property list", one_phone(amfi_reply({{"body_text", "<plist><dict>"}})), "io on plist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(c.scenario);
    // Standard output may hold the error-level log line of a malformed reply; the user's
    // sentence is the one line on standard error.
    auto run = sim.cli({"reveal-developer-mode", udid});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

// A phone that never answers: the command answers at its 60-second limit and the process ends
// with the abandoned connection still open, which a sanitized build checks for use after free.
TEST(RevealDeveloperMode, APhoneThatNeverAnswersEndsAtTheTimeLimit) {
  PhoneSim sim(one_phone(amfi_reply({{"stall", true}})));
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "The iPhone stopped answering. Unlock it, or plug it in.\n");
  EXPECT_EQ(amfi_requests(sim).size(), 1u);
}

TEST(RevealDeveloperMode, RequiresTheHostCertificateOfThePairing) {
  // The record is the pairing's own (its root, the phone's certificate, its HostID) but for a host
  // certificate and key from another root: the host accepts the phone, so the handshake can only
  // fail at the phone, on a client certificate that the pairing root did not issue. A host that
  // refused the phone, or any other failure, would end the handshake with another reason.
  PhoneSim sim(one_phone({{"pair_record", "foreign_host"}}));
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "device socket io failed\n");
  std::vector<std::string> failures;
  for (const auto& r : sim.records()) {
    if (r.value("event", "") == "tls" && r["ok"] == false) failures.push_back(r.value("failure", ""));
  }
  ASSERT_EQ(failures.size(), 1u);
  // The phone records OpenSSL's first error: its check of the host certificate's signature with
  // the pairing root's key, or the verification failure itself. For RSA the check fails on the
  // padding, or, when the foreign signature as a number exceeds the pairing root's modulus
  // (keys are made afresh for every run, so now and then), on its size.
  const bool phone_refused_the_host = failures[0].find("rsa routines::invalid padding") != std::string::npos ||
                                      failures[0].find("rsa routines::data too large for modulus") != std::string::npos ||
                                      failures[0].find("certificate verify failed") != std::string::npos;
  EXPECT_TRUE(phone_refused_the_host) << failures[0];
}

TEST(RevealDeveloperMode, CannotReachAPhoneTheDaemonDoesNotList) {
  const std::string upper = "00008110-001C195E3A01801E";
  const std::string lower = "00008110-001c195e3a01801e";
  struct Case {
    const char* name;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"unknown udid", "0000-nope"},
      {"udid in other letter case", lower},
      {"udid prefix", upper.substr(0, 10)},
  };
  PhoneSim sim(one_phone(Json::object()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = sim.cli({"reveal-developer-mode", c.asked});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Can't reach the iPhone " + c.asked + ". Unlock it, or plug it in.\n");
  }
  EXPECT_EQ(sim.count("usbmuxd", "MessageType", "Connect"), 0);
}

TEST(RevealDeveloperMode, GoesOnWhenTheUdidCannotBeRead) {
  PhoneSim sim(one_phone(lockdown_rule({{"match", {{"Request", "GetValue"}, {"Key", "UniqueDeviceID"}}},
                                        {"error", "GetProhibited"}})));
  auto run = sim.cli({"reveal-developer-mode", udid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(amfi_requests(sim).size(), 1u);
}

TEST(RevealDeveloperMode, RunsTwiceInARow) {
  PhoneSim sim(one_phone(Json::object()));
  for (int i = 0; i < 2; ++i) {
    auto run = sim.cli({"reveal-developer-mode", udid});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(amfi_requests(sim).size(), 2u);
}

}  // namespace
