// "list" against simulated phones: the rows a user sees, and the requests that produced them.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;

// Describes attached devices and the phones behind them as a JSON scenario, starts a `PhoneSim` on
// it, runs the command line tool with `list` and compares exit status and output with what is
// expected. Where the requests matter, the simulator's records are read after the run. Tests about
// order or exact text compare the whole output with rows built by `row`; those that put many cases
// into one scenario look the rows up by UDID, so one run covers them and their order plays no
// part.
constexpr const char* amfi_domain = "com.apple.security.mac.amfi";

std::string row(const std::string& udid, const std::string& name, const std::string& connection,
                const std::string& developer_mode) {
  return udid + "\t" + name + "\t" + connection + "\t" + developer_mode + "\n";
}

// The printed rows keyed by UDID, for tests about the content of rows rather than their order.
std::map<std::string, std::string> rows_by_udid(const std::string& out) {
  std::map<std::string, std::string> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // Covers a last line without a line feed: for "a\tb", `end` becomes 2, the line is all three
    // characters and `start` becomes 3, which ends the loop.
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(start, end - start + 1);
    // The line feed stays in the value because `row` adds one too. A line without a tab is its own
    // key, and a second line for the same UDID replaces the first.
    rows[line.substr(0, line.find('\t'))] = line;
    start = end + 1;
  }
  return rows;
}

Json usb(const std::string& udid, int device_id) {
  return {{"udid", udid}, {"device_id", device_id}, {"connection", "USB"}};
}
Json network(const std::string& udid, int device_id) {
  return {{"udid", udid}, {"device_id", device_id}, {"connection", "Network"}, {"address", "192.168.1.40"}};
}

TEST(ListCommand, SortsNamesWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::vector<std::string> daemon_order;
    std::vector<std::string> expected_order;
  };
  // "Alice" and "alice" are equal without case, so they keep the daemon's order, which is also the
  // order of their UDIDs here. Both cases are needed: a plain byte comparison puts capitals first
  // and would pass the first case but not the second.
  const std::vector<Case> cases = {
      {"Alice before alice", {"bob", "Alice", "alice"}, {"Alice", "alice", "bob"}},
      {"alice before Alice", {"bob", "alice", "Alice"}, {"alice", "Alice", "bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}};
    std::map<std::string, std::string> udid_of;
    int id = 1;
    for (const auto& name : c.daemon_order) {
      std::string udid = "00008110-00000000000000" + std::to_string(10 + id);
      udid_of[name] = udid;
      // `id` gives the UDID its suffix above and the device its number here, then moves on: the
      // first name gets suffix 11 and device 1.
      scenario["devices"].push_back(usb(udid, id++));
      scenario["phones"][udid] = {{"name", name}, {"developer_mode", true}};
    }
    PhoneSim sim(scenario.dump());
    auto run = sim.cli({"list"});
    std::string expected;
    for (const auto& name : c.expected_order) expected += row(udid_of[name], name, "usb", "on");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
}

// A name is the phone's text on the user's terminal: it keeps to its own field of its own line.
TEST(ListCommand, EscapesControlCharactersInNames) {
  const std::string udid = "00008110-0000000000000011";
  // Printed raw, the line feed would start a forged row, the tab a new field, and the escape
  // character a colour command to the terminal.
  Json scenario = {{"devices", {usb(udid, 1)}},
                   {"phones",
                    {{udid,
                      {{"name", "Eve\n00008110-FAKE\tEve\x1b[31m\u009b"},
                       {"developer_mode", true},
                       // XML cannot carry most control characters; a binary property list can.
                       {"lockdown", {{"binary", true}}}}}}}};
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The line feed and the tab become a backslash and a letter, the other two a backslash, an x and
  // two hex digits. U+009B takes two bytes in UTF-8 yet appears once, as \x9b, so the escaping
  // goes by character and not by byte.
  EXPECT_EQ(run.out, row(udid, "Eve\\n00008110-FAKE\\tEve\\x1b[31m\\x9b", "usb", "on"));
}

TEST(ListCommand, ListsAPhoneSeenOverNetworkAndUsbOnceAsUsb) {
  const std::string both_network_first = "00008030-000A000000000001";
  const std::string both_usb_first = "00008030-000A000000000002";
  const std::string network_only = "00008030-000A000000000003";
  // USB wins wherever it stands in the list, which is why both orders are here; the third phone
  // has no USB entry and stays "wifi".
  Json scenario = {
      {"devices",
       {network(both_network_first, 1), usb(both_network_first, 2), usb(both_usb_first, 3),
        network(both_usb_first, 4), network(network_only, 5)}},
      {"phones",
       {{both_network_first, {{"name", "One"}, {"developer_mode", true}}},
        {both_usb_first, {{"name", "Two"}, {"developer_mode", true}}},
        {network_only, {{"name", "Three"}, {"developer_mode", true}}}}},
  };
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, row(both_network_first, "One", "usb", "on") + row(network_only, "Three", "wifi", "on") +
                         row(both_usb_first, "Two", "usb", "on"));
  // The second entry of a phone is not contacted: its first entry already gave the values.
  for (const auto& r : sim.requests("usbmuxd")) {
    if (r["request"]["MessageType"] != "Connect") continue;
    int device = r["request"]["DeviceID"];
    // Devices 2 and 4 are the second entries. The first phone is read over device 1, its network
    // entry, though its row says "usb".
    EXPECT_TRUE(device == 1 || device == 3 || device == 5) << r.dump();
  }
}

TEST(ListCommand, LeavesOutEntriesItCannotUse) {
  const std::string good = "00008030-000B000000000001";
  // The unusable entries are, in order: no network address, a connection type in lower case where
  // `usb` writes "USB", a 16-byte address with 31 as its second byte, and an address of just 7
  // bytes. They do not stop the command: the status is 0 and the good phone still gets its row.
  Json scenario = {
      {"devices",
       {{{"udid", "00008030-000B000000000002"}, {"connection", "Network"}, {"omit", {"NetworkAddress"}}},
        {{"udid", "00008030-000B000000000003"}, {"connection", "usb"}},
        {{"udid", "00008030-000B000000000004"}, {"connection", "Network"},
         {"address_bytes", {16, 31, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {{"udid", "00008030-000B000000000005"}, {"connection", "Network"},
         {"address_bytes", {16, 2, 0, 0, 10, 0, 0}}},
        usb(good, 9)}},
      {"phones", {{good, {{"name", "Kept"}, {"developer_mode", false}}}}},
  };
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, row(good, "Kept", "usb", "off"));
}

TEST(ListCommand, ReadsNetworkAddressesInBothLayouts) {
  struct Case {
    const char* name;
    Json device;
  };
  // A network entry whose address cannot be used gets no row, as the test above shows, so a row
  // here means that its layout was understood.
  const std::vector<Case> cases = {
      {"IPv4, length byte first", {{"address", "10.1.2.3"}}},
      {"IPv4, family first", {{"address", "10.1.2.3"}, {"address_style", "family_first"}}},
      {"IPv6, length byte first", {{"address", "fe80::1c:42"}}},
      {"IPv6, family first", {{"address", "fe80::1c:42"}, {"address_style", "family_first"}}},
  };
  Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}};
  int id = 1;
  for (const auto& c : cases) {
    std::string udid = "00008030-000C00000000000" + std::to_string(id);
    Json device = c.device;
    device.update(network(udid, id));
    // The case's fields have to go in last: `network` has just written its own fixed address, and
    // without this line the cases would be tried with that one instead of theirs.
    device.update(c.device);
    scenario["devices"].push_back(device);
    scenario["phones"][udid] = {{"name", c.name}, {"developer_mode", true}};
    ++id;
  }
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto rows = rows_by_udid(run.out);
  id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string udid = "00008030-000C00000000000" + std::to_string(id++);
    EXPECT_EQ(rows[udid], row(udid, c.name, "wifi", "on"));
  }
}

TEST(ListCommand, FallsBackToTheUdidTailWhenTheNameCannotBeRead) {
  struct Case {
    const char* name;
    std::string udid;
    Json phone;
    std::string expected_name;
  };
  // The fallback name is "iPhone " and the last four characters of the UDID; a shorter UDID such
  // as "abc" is used whole. In the session cases the phone keeps its name out of the clear and the
  // pairing record cannot open a session, so "Hidden" must not appear.
  const std::vector<Case> cases = {
      {"no name at all", "00008030-000D00000000A1B2", Json::object(), "iPhone A1B2"},
      {"name not a string", "00008030-000D00000000C3D4", {{"name", 42}}, "iPhone C3D4"},
      {"name only in a session, no pairing record",
       "00008030-000D00000000E5F6",
       {{"name", "Hidden"}, {"name_in_clear", false}, {"pair_record", "missing"}},
       "iPhone E5F6"},
      {"name only in a session, pairing record unreadable",
       "00008030-000D00000000A7B8",
       {{"name", "Hidden"}, {"name_in_clear", false}, {"pair_record", "malformed"}},
       "iPhone A7B8"},
      {"name only in a session, host not trusted",
       "00008030-000D00000000C9D0",
       {{"name", "Hidden"}, {"name_in_clear", false}, {"pair_record", "foreign"}},
       "iPhone C9D0"},
      {"short udid", "abc", Json::object(), "iPhone abc"},
  };
  Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}};
  int id = 1;
  for (const auto& c : cases) {
    scenario["devices"].push_back(usb(c.udid, id++));
    scenario["phones"][c.udid] = c.phone;
  }
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto rows = rows_by_udid(run.out);
  // This has to come before the lookups: `rows[...]` adds an empty entry for a missing UDID and
  // would change the size.
  EXPECT_EQ(rows.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows[c.udid], row(c.udid, c.expected_name, "usb", "unknown"));
  }
}

TEST(ListCommand, ShowsTheDeveloperModeState) {
  struct Case {
    const char* name;
    Json phone;
    const char* expected;
  };
  // "unknown" covers a value that is absent, of the wrong type or out of reach; the integer 1 is
  // not taken for "on". The locked phone answers `StartSession` with an error, so its mode cannot
  // be read though it is set, while its name, given in the clear, still can. The last phone needs
  // no session.
  const std::vector<Case> cases = {
      {"on", {{"developer_mode", true}}, "on"},
      {"off", {{"developer_mode", false}}, "off"},
      {"not reported", Json::object(), "unknown"},
      {"an integer, not a boolean", {{"developer_mode", 1}}, "unknown"},
      {"phone locked",
       {{"developer_mode", true},
        {"lockdown", {{"rules", {{{"match", {{"Request", "StartSession"}}}, {"error", "DeviceLocked"}}}}}}},
       "unknown"},
      {"given in the clear", {{"developer_mode", false}, {"developer_mode_in_clear", true}}, "off"},
  };
  Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}};
  int id = 1;
  for (const auto& c : cases) {
    std::string udid = "00008030-000E00000000000" + std::to_string(id);
    scenario["devices"].push_back(usb(udid, id++));
    Json phone = c.phone;
    phone["name"] = c.name;
    scenario["phones"][udid] = phone;
  }
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto rows = rows_by_udid(run.out);
  id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string udid = "00008030-000E00000000000" + std::to_string(id++);
    EXPECT_EQ(rows[udid], row(udid, c.name, "usb", c.expected));
  }
}

TEST(ListCommand, ReadsValuesGivenInTheClearWithoutPairingRecordOrSession) {
  const std::string udid = "00008110-001C195E3A01801E";
  Json scenario = {
      {"devices", {usb(udid, 7)}},
      {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}, {"developer_mode_in_clear", true}}}}},
  };
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, row(udid, "Ada", "usb", "on"));

  EXPECT_EQ(sim.count("usbmuxd", "MessageType", "ReadPairRecord"), 0);
  EXPECT_EQ(sim.count("lockdown", "Request", "StartSession"), 0);
  // The requests as they went over the wire, keys in wire order.
  std::vector<std::string> usbmuxd, lockdown;
  for (const auto& r : sim.requests("usbmuxd")) usbmuxd.push_back(r["request"].dump());
  for (const auto& r : sim.requests("lockdown")) {
    EXPECT_FALSE(r["tls"].get<bool>());
    lockdown.push_back(r["request"].dump());
  }
  const std::string connect = R"({"MessageType":"Connect","DeviceID":7,"PortNumber":32498})";
  // Comparing the whole list also rules out extra requests: one ListDevices, then two Connects to
  // device 7, since the name and the developer mode are read over separate connections.
  EXPECT_EQ(usbmuxd, (std::vector<std::string>{
                         R"({"MessageType":"ListDevices","ClientVersionString":"tethra-lib","kLibUSBMuxVersion":3})",
                         connect, connect}));
  EXPECT_EQ(lockdown, (std::vector<std::string>{
                          R"({"Label":"trovia","Request":"GetValue","Key":"DeviceName"})",
                          R"({"Label":"trovia","Request":"GetValue","Key":"DeveloperModeStatus","Domain":"com.apple.security.mac.amfi"})"}));
}

TEST(ListCommand, ReadsAValueGivenOnlyInsideASession) {
  const std::string udid = "00008110-001C195E3A01801E";
  // The name is kept out of the clear here, and the developer mode stays out of it unless a
  // scenario sets `developer_mode_in_clear`, so both values need a session.
  Json scenario = {
      {"devices", {usb(udid, 3)}},
      {"phones", {{udid, {{"name", "Ada"}, {"name_in_clear", false}, {"developer_mode", true}}}}},
  };
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, row(udid, "Ada", "usb", "on"));

  // Each value has a lockdown connection of its own: the refused clear reading, the legacy check,
  // the session with the record's identifiers, then the reading inside TLS.
  Json secrets = sim.secrets();
  std::map<long, std::vector<std::string>> by_connection;
  for (const auto& r : sim.records()) {
    if (r["channel"] != "lockdown") continue;
    // Turns a record into a short label: "GetValue DeviceName" before the session, "GetValue
    // DeviceName tls" inside it, "tls up" for a handshake that worked. StartSession has no Key, so
    // its label ends in a space, and the expected lists carry that space too.
    std::string what = r.contains("request") ? r["request"].value("Request", "?") + " " +
                                                   r["request"].value("Key", "") + (r["tls"] == true ? " tls" : "")
                                             : "tls " + std::string(r["ok"] == true ? "up" : "failed");
    if (r.contains("request") && r["request"]["Request"] == "StartSession") {
      EXPECT_EQ(r["request"]["HostID"], secrets["host_id"]);
      EXPECT_TRUE(r["request"].contains("SystemBUID"));
    }
    by_connection[r["connection"].get<long>()].push_back(what);
  }
  ASSERT_EQ(by_connection.size(), 2u);
  const std::vector<std::string> session_reading = {"GetValue DeviceName", "GetValue ProductVersion", "StartSession ",
                                                    "tls up", "GetValue DeviceName tls"};
  const std::vector<std::string> developer_mode_reading = {"GetValue DeveloperModeStatus", "GetValue ProductVersion",
                                                           "StartSession ", "tls up",
                                                           "GetValue DeveloperModeStatus tls"};
  // The map sorts by connection number, so `begin` is the lower one, where the name was read, and
  // `rbegin` the one for the developer mode. This rests on the numbers rising in the order of
  // connecting.
  EXPECT_EQ(by_connection.begin()->second, session_reading);
  EXPECT_EQ(by_connection.rbegin()->second, developer_mode_reading);
  // One lookup for each value: the record read for the first session is not reused for the second.
  EXPECT_EQ(sim.count("usbmuxd", "MessageType", "ReadPairRecord"), 2);
}

TEST(ListCommand, OpensSessionsWithEveryPhoneVariant) {
  struct Case {
    const char* name;
    Json phone;
  };
  const std::vector<Case> cases = {
      {"TLS 1.2 only", {{"lockdown", {{"tls", "1.2"}}}}},
      {"certificates stored as DER", {{"certificate_format", "der"}}},
      {"certificates stored as base64 lines", {{"certificate_format", "base64"}}},
      {"binary lockdown replies", {{"lockdown", {{"binary", true}}}}},
  };
  Json scenario = {{"devices", Json::array()}, {"phones", Json::object()}, {"usbmuxd", {{"binary", true}}}};
  int id = 1;
  for (const auto& c : cases) {
    std::string udid = "00008030-000F00000000000" + std::to_string(id);
    scenario["devices"].push_back(usb(udid, id++));
    Json phone = c.phone;
    // With the name kept out of the clear, a row with the right name and "on" shows that the
    // session opened; a failed one would give the UDID fallback and "unknown". The keys set here
    // do not touch those of the variant.
    phone.update({{"name", c.name}, {"name_in_clear", false}, {"developer_mode", true}});
    scenario["phones"][udid] = phone;
  }
  PhoneSim sim(scenario.dump());
  auto run = sim.cli({"list"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto rows = rows_by_udid(run.out);
  id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string udid = "00008030-000F00000000000" + std::to_string(id++);
    EXPECT_EQ(rows[udid], row(udid, c.name, "usb", "on"));
  }
}

// list has no time limit, so a phone that answers late holds it up: a person at a terminal sees
// which one, and the line is gone once it answers. Scripts see nothing of it.
TEST(ListCommand, NamesAPhoneThatKeepsItWaitingOnATerminalOnly) {
  const std::string udid = "00008110-000A1B2C3D4E5F60";
  Json scenario = {{"devices", {usb(udid, 1)}},
                   {"phones",
                    {{udid,
                      {{"name", "Slow"},
                       {"developer_mode", true},
                       {"lockdown",
                        {{"rules", {{{"match", {{"Request", "GetValue"}, {"Key", "DeviceName"}}},
                                     {"delay_ms", 6500}}}}}}}}}}};
  PhoneSim sim(scenario.dump());
  // The carriage return goes back to the start of the line and the closing sequence clears what is
  // left to the right of the text. `erase` is the same pair with nothing in between, which empties
  // the line.
  const std::string notice = "\rWaiting for the iPhone " + udid + " to answer...\x1b[K";
  const std::string erase = "\r\x1b[K";

  auto piped = sim.cli({"list"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, row(udid, "Slow", "usb", "on"));

  // script(1) gives the tool a terminal; both streams arrive on it, in order.
  auto run = sim_e2e::run_program({"/usr/bin/script", "-qec", std::string(TROVIA_CLI_PATH) + " list", "/dev/null"},
                                  {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
                                   {"HOME", sim.dir().string()},
                                   {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto at = run.out.find(notice);
  ASSERT_NE(at, std::string::npos) << run.out;
  // The search starts behind the notice, so it finds an erase that follows it, and the row is then
  // looked for from there, which proves the order notice, erase, row. The check above keeps `npos`
  // out of this sum.
  const auto erased = run.out.find(erase, at + notice.size());
  ASSERT_NE(erased, std::string::npos) << run.out;
  // The terminal turns the row's line feed into CR LF.
  EXPECT_NE(run.out.find(udid + "\tSlow\tusb\ton", erased), std::string::npos) << run.out;
}

TEST(ListCommand, PrintsNothingWhenNoPhoneIsAttached) {
  PhoneSim sim(R"({"devices": []})");
  auto run = sim.cli({"list"});
  // An empty list is a success without output, unlike a reply that lacks the list, which the next
  // test expects to fail.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(ListCommand, FailsWhenTheDaemonCannotBeReached) {
  struct Case {
    const char* name;
    const char* scenario;
    bool daemon_running;
    const char* expected;
  };
  // A reply without `DeviceList` is an error with its own text, not an empty list; an absent
  // socket and a connection closed by the daemon share one message.
  const std::vector<Case> cases = {
      {"no daemon", "{}", false, "device socket io failed\n"},
      {"device list without DeviceList", R"({"usbmuxd": {"rules": [{"match": {"MessageType": "ListDevices"},
         "reply": {"Devices": []}}]}})", true, "io on plist\n"},
      {"daemon hangs up", R"({"usbmuxd": {"rules": [{"match": {"MessageType": "ListDevices"}, "close": true}]}})",
       true, "device socket io failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(c.scenario);
    sim_e2e::ProgramOutput run;
    if (c.daemon_running) {
      run = sim.cli({"list"});
    } else {
      // The simulator runs in this case too; the ".absent" suffix points the tool at a path beside
      // its socket where nothing listens.
      run = sim_e2e::run_program({TROVIA_CLI_PATH, "list"},
                                 {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path() + ".absent"}});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.expected);
  }
}

}  // namespace
