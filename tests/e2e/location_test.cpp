// set, clear, route and wander against the simulated phone: the whole road through lockdown's
// image mounter, the CoreDeviceProxy tunnel, service discovery and the location service, with
// the action that reached the phone read back from its record.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;

// The same identifier lists the device, keys its phone entry and is the argument given to the
// commands, so the three have to agree.
constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* location_service = "com.apple.coredevice.locationservice";
constexpr const char* lockdown_mounter = "com.apple.mobile.mobile_image_mounter";
constexpr const char* shim_mounter = "com.apple.mobile.mobile_image_mounter.shim.remote";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";
constexpr const char* feature = "com.apple.coredevice.feature.simulatelocation";

// Compared as a JSON array with what the phone recorded, so the order counts as well as the names:
// actionIdentifier has to stay last, after invocationIdentifier.
const std::vector<std::string> request_keys = {
    "CoreDevice.CoreDeviceDDIProtocolVersion", "CoreDevice.action",
    "CoreDevice.coreDeviceVersion",            "CoreDevice.deviceIdentifier",
    "CoreDevice.featureIdentifier",            "CoreDevice.input",
    "CoreDevice.invocationIdentifier",         "CoreDevice.actionIdentifier",
};

// One USB phone with Developer Mode on; `phone` adds to or replaces its keys.
std::string one_phone(const Json& phone = Json::object()) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}};
  // The update is shallow: a key in `phone` replaces the whole default value under that key
  // instead of merging into it.
  p.update(phone);
  // The extra braces around the device make "devices" a list of one object, while "phones" is an
  // object keyed by the identifier.
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, p}}}}
      .dump();
}

// Nests the knobs under the location service's own name, ready to pass to one_phone. Knobs for
// service discovery go under "rsd" instead, and the cases write those out by hand.
Json location_knobs(const Json& knobs) { return {{"services", {{location_service, knobs}}}}; }

// The invocations that reached the location service, in order.
std::vector<Json> invocations(const PhoneSim& sim) {
  std::vector<Json> out;
  for (const auto& r : sim.records()) {
    // A record without a channel reads as "" and is passed over, and so is one from the location
    // channel that carries no action. The counts the tests make are therefore of invocations, not
    // of everything on that connection.
    if (r.value("channel", "") == "location" && r.contains("action")) out.push_back(r);
  }
  return out;
}

std::vector<Json> mounter_requests(const PhoneSim& sim, const std::string& service) {
  std::vector<Json> out;
  for (const auto& r : sim.requests("service")) {
    // The record is const here, so operator[] needs the key to exist: every record of the
    // "service" kind must name its service.
    if (r["service"] == service) out.push_back(r);
  }
  return out;
}

// Counts newlines, not pieces of text: "a\n" gives 1, while "a" without its newline gives 0. A
// check for 1 therefore fails on silence and on a message that is not terminated.
long line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

bool root() { return ::geteuid() == 0; }

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper function it
// would leave only the helper, and the test would go on without root.
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

Json point(double latitude, double longitude) { return {{"latitude", latitude}, {"longitude", longitude}}; }

// Route and wander are both expected to send this same value, whatever their speed: 4.5 in the
// route case, 0.7 for wander.
Json pacing() { return {{"distance", {{"_0", 5.0}}}}; }

TEST(LocationCommands, EachSendsItsActionAndInputToThePhone) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string action;
    Json input;
  };
  // The inputs are compared whole, so a key too many fails as surely as a wrong value. 91 and
  // -200.5 lie outside the ranges of latitude (90) and longitude (180) and must arrive unchanged,
  // and clear must send an empty object.
  const std::vector<Case> cases = {
      {"set", {"set", udid, "48.85837", "2.294481"}, "com.apple.coredevice.action.setsimulatedlocation",
       point(48.85837, 2.294481)},
      {"set, values off the map go unchecked", {"set", udid, "91", "-200.5"},
       "com.apple.coredevice.action.setsimulatedlocation", point(91.0, -200.5)},
      {"clear", {"clear", udid}, "com.apple.coredevice.action.clearsimulatedlocation", Json::object()},
      {"route",
       {"route", udid, "4.5", "48.85837,2.294481", "48.86,2.3", "48.87,2.31"},
       "com.apple.coredevice.action.startlocationsimulation",
       {{"waypoints", {point(48.85837, 2.294481), point(48.86, 2.3), point(48.87, 2.31)}},
        {"speed", 4.5},
        {"pacing", pacing()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new phone for each case starts with an empty record, which is what lets the check below
    // expect exactly one invocation.
    PhoneSim sim(one_phone());
    ProgramOutput run = sim.cli(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto seen = invocations(sim);
    // Has to stop the test when it fails, because the lines after it index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["action"], c.action);
    EXPECT_EQ(seen[0]["feature"], feature);
    EXPECT_EQ(seen[0]["input"], c.input);
    EXPECT_EQ(seen[0]["request_keys"], Json(request_keys));
    // In HTTP/2 the streams a client opens have odd numbers, so 1 is the first it can use on a
    // connection.
    EXPECT_EQ(seen[0]["stream"], 1);
    EXPECT_EQ(seen[0]["flags"], 0x00010101);
    // Both must be strings before the length is read: get<std::string>() throws on another type,
    // which would hide the reason for the failure.
    ASSERT_TRUE(seen[0]["invocation"].is_string());
    ASSERT_TRUE(seen[0]["device_identifier"].is_string());
    // Only the length is checked, not the form. The next line catches one identifier being used
    // for both purposes.
    EXPECT_EQ(seen[0]["invocation"].get<std::string>().size(), 36u);
    EXPECT_NE(seen[0]["invocation"], seen[0]["device_identifier"]);
  }
}

TEST(LocationCommands, ReadTheImageListThroughLockdownBeforeAnyTunnelAndOnlyOnce) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone());
  ProgramOutput run = sim.cli({"set", udid, "1.5", "2.5"});
  ASSERT_EQ(run.status, 0) << run.err;

  // -1 means not seen yet. The assertions after the loop ask for more than 0, so a request that
  // never came fails there and cannot pass the order check as a small number.
  long listed = -1, tunnel = -1;
  for (const auto& r : sim.records()) {
    // Records without a request get an empty object, so the lookups below find "" and do not
    // throw. The reference keeps the returned temporary alive for the whole turn of the loop.
    const Json& request = r.value("request", Json::object());
    // The test on `listed` keeps the first match only; a later repeat would otherwise move the
    // number forward. The tunnel is handled alike, dated by the request to lockdown for the proxy
    // service.
    if (r.value("service", "") == lockdown_mounter && request.value("Command", "") == "CopyDevices" && listed < 0)
      listed = r["seq"].get<long>();
    if (r["channel"] == "lockdown" && request.value("Service", "") == proxy_service && tunnel < 0)
      tunnel = r["seq"].get<long>();
  }
  ASSERT_GT(listed, 0);
  ASSERT_GT(tunnel, 0);
  EXPECT_LT(listed, tunnel);
  EXPECT_EQ(mounter_requests(sim, lockdown_mounter).size(), 1u);
  // The phone has its developer tools: nothing more is asked through the service table.
  EXPECT_TRUE(mounter_requests(sim, shim_mounter).empty());
}

TEST(LocationCommands, WanderPrintsItsRouteAndHandsItToThePhone) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone());
  ProgramOutput run = sim.cli({"wander", udid, "48.858370", "2.294481"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The speed takes the first line, which leaves 1500 lines for the route.
  EXPECT_EQ(line_count(run.out), 1501);
  EXPECT_TRUE(run.out.starts_with("0.7\n48.858370,2.294481\n")) << run.out.substr(0, 80);
  auto seen = invocations(sim);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["action"], "com.apple.coredevice.action.startlocationsimulation");
  EXPECT_EQ(seen[0]["input"]["speed"], 0.7);
  EXPECT_EQ(seen[0]["input"]["pacing"], pacing());
  // The start is printed with six decimals, but the phone gets a number, so 48.858370 and 48.85837
  // are the same here. Of the waypoints only this first one is compared.
  EXPECT_EQ(seen[0]["input"]["waypoints"][0], point(48.85837, 2.294481));
}

TEST(LocationCommands, ALongRouteIsThinnedToOneThousandAndOneWaypoints) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone());
  std::vector<std::string> args = {"route", udid, "12"};
  // About 11 m apart: every point survives the distance rule, the cap thins them.
  for (int i = 0; i < 3000; ++i) args.push_back(std::to_string(10.0 + i * 0.0001) + ",20");
  ProgramOutput run = sim.cli(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto seen = invocations(sim);
  ASSERT_EQ(seen.size(), 1u);
  const Json& waypoints = seen[0]["input"]["waypoints"];
  // The numbers fit taking every third point: 0, 3 and so on to 2997 makes 1000 points, and the
  // final point, 2999, makes 1001.
  ASSERT_EQ(waypoints.size(), 1001u);
  EXPECT_EQ(waypoints[0], point(10.0, 20.0));
  // Goes through the same text as the argument did. to_string rounds to six decimals, so the plain
  // sum could differ from the parsed value in its last bits and fail an exact comparison.
  EXPECT_EQ(waypoints[1], point(std::stod(std::to_string(10.0 + 3 * 0.0001)), 20.0));
  EXPECT_EQ(waypoints[1000], point(std::stod(std::to_string(10.0 + 2999 * 0.0001)), 20.0));
  EXPECT_EQ(seen[0]["input"]["speed"], 12.0);
}

// Phone behaviour that a client has to take in its stride: the command still succeeds.
TEST(LocationCommands, SucceedDespiteHowThePhoneDeliversItsReplies) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    Json phone;
  };
  // The numbers in split_reply are piece sizes. The parentheses in vector<int>(200, 1) matter:
  // they give 200 pieces of one byte, where braces would give two pieces, of 200 and 1.
  const std::vector<Case> cases = {
      {"empty dictionaries and object-less messages first",
       location_knobs({{"empty_before_reply", 2}, {"objectless_before_reply", 2}})},
      {"reply split inside its header", location_knobs({{"split_reply", {10, 7, 30}}})},
      {"reply one byte per frame", location_knobs({{"split_reply", std::vector<int>(200, 1)}})},
      {"service table split and padded",
       {{"rsd", {{"split_reply", {5, 19}}, {"empty_before_reply", 1}, {"objectless_before_reply", 1}}}}},
      {"window updates held back",
       location_knobs({{"initial_window_size", 32768}, {"hold_window_updates_ms", 200}})},
      {"an output with content", location_knobs({{"output", {{"status", "ok"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone));
    // Large enough for the client to run out of send window more than once.
    std::vector<std::string> args = {"route", udid, "3"};
    // The latitudes run from 30.000000 to 31.399000. A request with a few points would fit into
    // the 32768 bytes of the first window and never wait for the updates that one case holds back.
    for (int i = 0; i < 1400; ++i) args.push_back(std::to_string(30.0 + i * 0.001) + ",40");
    ProgramOutput run = sim.cli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Exactly one: a client that answered an odd delivery by sending its command again would fail
    // here.
    EXPECT_EQ(invocations(sim).size(), 1u);
  }
}

TEST(LocationCommands, FailWithOneLineWhenThePhoneRefusesOrBreaksOff) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    Json phone;
    std::string err;  // the whole line; empty: any single line
    // Checked only when not empty, like `err`. The closing tunnel leaves both empty, so there the
    // status, the silent standard output and the single line are all that is required.
    std::string err_prefix;
  };
  // PUSH_PROMISE is frame type 5 in HTTP/2, hence the number in the message. In the discovery case
  // a ping comes first, so the client has to get past that and fail on the frame after it.
  const std::vector<Case> cases = {
      {"no location service in the table", {{"rsd", {{"omit", {location_service}}}}}, "service not found\n", ""},
      {"the phone reports an error",
       location_knobs({{"error", {{"NSLocalizedDescription", "Location simulation is unavailable"}}}}), "",
       "device returned an error: "},
      {"GOAWAY", location_knobs({{"goaway", "shutting down"}}), "go away packet received: shutting down\n", ""},
      {"stream reset", location_knobs({{"reset_stream", true}}), "stream reset\n", ""},
      {"a PUSH_PROMISE", location_knobs({{"before_reply_frames", {"push_promise"}}}), "unknown http frame type: 5\n",
       ""},
      {"a PUSH_PROMISE from service discovery", {{"rsd", {{"before_reply_frames", {"ping", "push_promise"}}}}},
       "unknown http frame type: 5\n", ""},
      {"the tunnel closes", location_knobs({{"close_tunnel", true}}), "", ""},
      {"GOAWAY from service discovery", {{"rsd", {{"goaway", "no"}}}}, "go away packet received: no\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone));
    ProgramOutput run = sim.cli({"set", udid, "1", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line_count(run.err), 1) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
    if (!c.err_prefix.empty()) {
      EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    }
  }
}

// The frames a connection meets in its life besides its replies: a PING is answered with its own
// bytes, settings the client does not know, PRIORITY and a type it does not know are passed over.
TEST(LocationCommands, SucceedWhenThePhonePingsAndSendsWhatChangesNothing) {
  REQUIRE_ROOT();
  const Json frames = {"ping", "settings_unknown", "priority", "unknown_type"};
  struct Case {
    const char* name;
    Json phone;
    std::string channel;  // the connection that met the frames
    // The connection that met none of the frames, kept to show that its count of acknowledgements
    // stays at one.
    std::string other;
  };
  const std::vector<Case> cases = {
      {"from the location service", location_knobs({{"before_reply_frames", frames}}), "location", "rsd"},
      {"from service discovery", {{"rsd", {{"before_reply_frames", frames}}}}, "rsd", "location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone));
    ProgramOutput run = sim.cli({"set", udid, "48.85837", "2.294481"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto seen = invocations(sim);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["action"], "com.apple.coredevice.action.setsimulatedlocation");
    EXPECT_EQ(seen[0]["input"], point(48.85837, 2.294481));

    // The client can exit before the phone has read its last frames.
    auto acks = sim.events_once("ping_ack", 1);
    // One in all, so the connection that was not pinged must not have sent any.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["channel"], c.channel);
    // A PING carries eight bytes, written here as sixteen hex digits.
    EXPECT_EQ(acks[0]["opaque"], "deadbeef01020304");
    // Each connection acknowledges the opening SETTINGS; the one that met the unknown settings
    // acknowledges those too.
    std::map<std::string, int> settings_acks;
    // Three is the sum of the two counts below, 2 and 1. Asking for fewer could read the record
    // before the last acknowledgement is in it.
    for (const auto& e : sim.events_once("settings_ack", 3)) ++settings_acks[e["channel"].get<std::string>()];
    // A channel missing from the map reads as 0, so a connection that acknowledged nothing shows
    // up as a wrong count.
    EXPECT_EQ(settings_acks[c.channel], 2);
    EXPECT_EQ(settings_acks[c.other], 1);
  }
}

TEST(LocationCommands, APhoneWithoutItsDeveloperToolsFailsWithOneLineWhenTheyCannotBeLoaded) {
  REQUIRE_ROOT();
  PhoneSim sim(one_phone({{"developer_tools", false}}));
  // Nothing listens on the discard port: the developer files cannot be fetched.
  ProgramOutput run = sim.cli({"set", udid, "1", "2"},
                              {{"TROVIA_DDI_URL", "http://127.0.0.1:9/ddi"}, {"TROVIA_TSS_URL", "http://127.0.0.1:9/tss"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(line_count(run.err), 1) << run.err;
  // The command has to give up before the location service: no action may reach a phone whose
  // tools were not loaded.
  EXPECT_TRUE(invocations(sim).empty());
}

}  // namespace
