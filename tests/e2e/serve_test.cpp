// serve against the simulated phones: three phones behind one server (iOS 18 through the tunnel,
// 17.2 that no way reaches, 16.5 on the classic service), each action checked in the simulator's
// record and in the event stream; and everyone the server must turn away, turned away with the
// right status while it goes on serving the others.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serve_client.hpp"
#include "sim_fixture.hpp"

namespace {

using serve_e2e::EventStream;
using serve_e2e::HttpAnswer;
using serve_e2e::Server;
using sim_e2e::Json;
using sim_e2e::PhoneSim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* ada = "00008110-001C195E3A01801E";  // iOS 18
constexpr const char* bea = "00008101-000A11112222333E";  // iOS 17.2
constexpr const char* cy = "00008030-001A35E11E50802E";   // iOS 16.5, classic
const std::string bea_sentence =
    "This iPhone runs iOS 17.2, which offers no way in over USB; update it to iOS 17.4 or later.";

bool root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

std::string three_phones() {
  Json devices = Json::array();
  int id = 1;
  for (const char* udid : {ada, bea, cy}) devices.push_back({{"udid", udid}, {"device_id", id++}, {"connection", "USB"}});
  Json phones = {
      {ada, {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "18.0"}}},
      {bea, {{"name", "Bea"}, {"developer_mode", true}, {"product_version", "17.2"}}},
      {cy, {{"name", "Cy"}, {"developer_mode", true}, {"product_version", "16.5"}, {"kind", "classic"}}},
  };
  return Json{{"devices", devices}, {"phones", phones}}.dump();
}

std::string at(const char* udid, const std::string& what) { return std::string("/api/phones/") + udid + "/" + what; }

// The actions that reached the iOS 18 phone's location service, in order.
std::vector<Json> invocations(const PhoneSim& sim) {
  std::vector<Json> out;
  for (const auto& r : sim.records()) {
    if (r.value("channel", "") == "location" && r.contains("action")) out.push_back(r);
  }
  return out;
}

std::string last_action(const PhoneSim& sim) {
  const auto seen = invocations(sim);
  return seen.empty() ? "" : seen.back()["action"].get<std::string>();
}

Json point(double latitude, double longitude) { return {{"latitude", latitude}, {"longitude", longitude}}; }

// The states one phone went through, each once in a row.
std::vector<std::string> states(const std::vector<Json>& events, const char* udid) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["udid"] != udid) continue;
    const std::string state = e["state"];
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

bool in_order(const std::vector<std::string>& wanted, const std::vector<std::string>& seen) {
  auto it = seen.begin();
  for (const auto& w : wanted) {
    it = std::find(it, seen.end(), w);
    if (it == seen.end()) return false;
    ++it;
  }
  return true;
}

auto reached(const char* udid, std::vector<std::string> wanted) {
  return [udid, wanted](const std::vector<Json>& events) { return in_order(wanted, states(events, udid)); };
}

const std::string gpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"e2e\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"48.85837\" lon=\"2.294481\"/><trkpt lat=\"48.86\" lon=\"2.295\"/>"
    "<trkpt lat=\"48.861\" lon=\"2.297\"/></trkseg></trk></gpx>\n";

TEST(Serve, DrivesThreePhonesThroughTheApi) {
  REQUIRE_ROOT();
  PhoneSim sim(three_phones());
  Server server(sim);
  EXPECT_EQ(server.line(), "Serving http://" + server.host() + "/?token=" + Server::token + "\n");

  const HttpAnswer listed = server.call("GET", "/api/phones");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json phones = listed.json()["phones"];
  ASSERT_EQ(phones.size(), 3u);
  const Json first = {{"udid", ada},     {"name", "Ada"},  {"connection", "usb"}, {"developer_mode", "on"},
                      {"ios", "18.0"},   {"state", "idle"}, {"location", nullptr}, {"error", nullptr},
                      {"attached", true}};
  EXPECT_EQ(phones[0], first);
  EXPECT_EQ(phones[1]["udid"], bea);
  EXPECT_EQ(phones[1]["error"], bea_sentence);
  EXPECT_EQ(phones[2]["udid"], cy);
  EXPECT_EQ(phones[2]["ios"], "16.5");

  // One event of each phone at connect.
  EventStream events(server);
  EXPECT_EQ(events.until([](const auto& e) { return e.size() >= 3; }).size(), 3u);

  // Set and hold.
  HttpAnswer set = server.call("PUT", at(ada, "location"), R"({"lat":48.85837,"lon":2.294481})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["state"], "holding");
  EXPECT_EQ(set.json()["location"], (Json{{"lat", 48.85837}, {"lon", 2.294481}}));
  ASSERT_EQ(last_action(sim), "com.apple.coredevice.action.setsimulatedlocation");
  EXPECT_EQ(invocations(sim).back()["input"], point(48.85837, 2.294481));

  // A route from a GPX body: the figures of preview, the points to the phone.
  const HttpAnswer route = server.call("POST", at(ada, "route") + "?speed=walk", gpx);
  ASSERT_EQ(route.status, 200) << route.body;
  const fs::path file = sim.dir() / "route.gpx";
  std::ofstream(file) << gpx;
  const auto preview = sim.cli({"preview", "walk", file.string()});
  ASSERT_EQ(preview.status, 0) << preview.err;
  const Json line = Json::parse(preview.out)["features"][0];
  EXPECT_EQ(route.json()["points"], line["geometry"]["coordinates"].size());
  EXPECT_NEAR(route.json()["length_m"].get<double>(), line["properties"]["length"].get<double>(), 0.05);
  EXPECT_NEAR(route.json()["duration_s"].get<double>(), line["properties"]["duration"].get<double>(), 0.05);
  ASSERT_EQ(last_action(sim), "com.apple.coredevice.action.startlocationsimulation");
  const Json input = invocations(sim).back()["input"];
  EXPECT_EQ(input["speed"], 1.4);
  EXPECT_EQ(input["waypoints"], (Json{point(48.85837, 2.294481), point(48.86, 2.295), point(48.861, 2.297)}));

  // A second client's position replaces the route.
  HttpAnswer replaced = serve_e2e::exchange(
      server.port(), serve_e2e::request_text("PUT", at(ada, "location"), "localhost:" + std::to_string(server.port()),
                                             {server.bearer()}, R"({"lat":48.0,"lon":2.0})"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.json()["state"], "holding");
  EXPECT_EQ(invocations(sim).back()["input"], point(48.0, 2.0));

  // Wander: the phone plays a walk around the point at the wander's pace.
  const HttpAnswer wander = server.call("POST", at(ada, "wander"), R"({"lat":48.5,"lon":2.5})");
  ASSERT_EQ(wander.status, 200) << wander.body;
  const Json walk = invocations(sim).back()["input"];
  EXPECT_EQ(walk["speed"], 0.7);
  EXPECT_EQ(walk["waypoints"][0], point(48.5, 2.5));
  EXPECT_EQ(wander.json()["points"], walk["waypoints"].size());

  // The joystick moves the held position north until it is stopped.
  ASSERT_EQ(server.call("PUT", at(ada, "location"), R"({"lat":10.0,"lon":20.0})").status, 200);
  const std::size_t before = invocations(sim).size();
  const HttpAnswer steer = server.call("PUT", at(ada, "joystick"), R"({"heading":0,"speed":"run"})");
  ASSERT_EQ(steer.status, 200) << steer.body;
  EXPECT_EQ(steer.json()["state"], "joystick");
  events.until([](const auto& e) {
    return std::count_if(e.begin(), e.end(), [](const Json& j) {
             return j["udid"] == ada && j["state"] == "joystick" && j["location"]["lat"].template get<double>() > 10.00001;
           }) >= 3;
  });
  const HttpAnswer stop = server.call("PUT", at(ada, "joystick"), R"({"heading":0,"speed":0})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json()["state"], "holding");
  const auto moved = invocations(sim);
  ASSERT_GE(moved.size(), before + 3);
  const Json last = moved.back()["input"];
  EXPECT_GT(last["latitude"].get<double>(), 10.00001);
  EXPECT_NEAR(last["longitude"].get<double>(), 20.0, 1e-9);

  // Clear: the phone's own position again, and the session goes idle.
  const HttpAnswer cleared = server.call("DELETE", at(ada, "location"));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["state"], "idle");
  EXPECT_EQ(cleared.json()["location"], nullptr);
  EXPECT_EQ(last_action(sim), "com.apple.coredevice.action.clearsimulatedlocation");

  // The older phone on its classic service, beside the other.
  ASSERT_EQ(server.call("PUT", at(cy, "location"), R"({"lat":-33.5,"lon":151.25})").status, 200);
  const auto classic = sim.events_once("simulate_location", 1);
  ASSERT_EQ(classic.size(), 1u);
  EXPECT_EQ(classic[0]["kind"], "set");
  EXPECT_EQ(classic[0]["latitude"], "-33.5");
  EXPECT_EQ(classic[0]["longitude"], "151.25");
  ASSERT_EQ(server.call("DELETE", at(cy, "location")).status, 200);
  EXPECT_EQ(sim.events_once("simulate_location", 2).back()["kind"], "clear");

  // 17.2: its sentence, and nothing reaches the phone.
  const std::size_t sent = invocations(sim).size();
  const HttpAnswer refused = server.call("PUT", at(bea, "location"), R"({"lat":1,"lon":2})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json(), (Json{{"error", bea_sentence}}));
  EXPECT_EQ(invocations(sim).size(), sent);

  // The stream saw every change, in order.
  events.until(reached(cy, {"idle", "holding", "idle"}));
  EXPECT_TRUE(in_order({"idle", "holding", "route", "holding", "route", "holding", "joystick", "holding", "idle"},
                       states(events.events(), ada)))
      << events.raw();
  EXPECT_TRUE(in_order({"idle", "holding", "idle"}, states(events.events(), cy))) << events.raw();

  // The end leaves the phones where they are: nothing is cleared on the way out.
  ASSERT_EQ(server.call("PUT", at(ada, "location"), R"({"lat":1.5,"lon":2.5})").status, 200);
  const fs::path serve_file = sim.dir() / ".config" / "trovia" / "serve.json";
  EXPECT_TRUE(fs::exists(serve_file));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(last_action(sim), "com.apple.coredevice.action.setsimulatedlocation");
  EXPECT_FALSE(fs::exists(serve_file));
}

// Two tunnelled phones held at once: each keeps its own tunnel while the other opens and uses
// its own, and each phone's service sees only that phone's positions.
TEST(Serve, HoldsTwoTunnelledPhonesSideBySide) {
  REQUIRE_ROOT();
  constexpr const char* dee = "00008120-00DD0000000000DE";
  const Json devices = {{{"udid", ada}, {"device_id", 1}, {"connection", "USB"}},
                        {{"udid", dee}, {"device_id", 2}, {"connection", "USB"}}};
  const Json phones = {{ada, {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "18.0"}}},
                       {dee, {{"name", "Dee"}, {"developer_mode", true}, {"product_version", "18.1"}}}};
  PhoneSim sim(Json{{"devices", devices}, {"phones", phones}}.dump());
  Server server(sim);

  const std::vector<std::pair<const char*, Json>> sets = {
      {ada, point(1.5, 2.5)}, {dee, point(-3.5, 4.5)}, {ada, point(5.5, 6.5)}, {dee, point(-7.5, 8.5)}};
  for (const auto& [udid, where] : sets) {
    const std::string body = Json{{"lat", where["latitude"]}, {"lon", where["longitude"]}}.dump();
    ASSERT_EQ(server.call("PUT", at(udid, "location"), body).status, 200) << udid;
  }

  for (const char* udid : {ada, dee}) {
    SCOPED_TRACE(udid);
    std::vector<Json> inputs;
    std::set<long> connections;
    for (const Json& r : invocations(sim)) {
      if (r["udid"] != udid) continue;
      inputs.push_back(r["input"]);
      connections.insert(r["connection"].get<long>());
    }
    std::vector<Json> wanted;
    for (const auto& [who, where] : sets) {
      if (std::string(who) == udid) wanted.push_back(where);
    }
    EXPECT_EQ(inputs, wanted);
    // One tunnel carried them all: the other phone's never took this one's place.
    EXPECT_EQ(connections.size(), 1u);
  }
  for (const Json& r : sim.records()) {
    EXPECT_FALSE(r.value("event", "") == "tunnel" && r.value("end", "") == "stopped") << r.dump();
  }
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Serve, TurnsAwayStrangersAndMalformedRequestsAndGoesOnServing) {
  REQUIRE_ROOT();
  PhoneSim sim(three_phones());
  Server server(sim);
  const std::string host = server.host();
  const std::string port = std::to_string(server.port());
  const std::string bearer = server.bearer();
  const std::string cookie = "Cookie: trovia_" + port + "=" + Server::token;
  const std::string location = at(ada, "location");

  // serve.json: the address with its token, for the user alone.
  const fs::path serve_file = sim.dir() / ".config" / "trovia" / "serve.json";
  struct stat info {};
  ASSERT_EQ(::stat(serve_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream in(serve_file);
  const Json written = Json::parse(in);
  EXPECT_EQ(written["url"], "http://" + host + "/?token=" + Server::token);
  EXPECT_GT(written["pid"].get<int>(), 0);

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;  // the sentence, when the case fixes it
  };
  const auto put = [&](const std::string& body) { return serve_e2e::request_text("PUT", location, host, {bearer}, body); };
  const auto post = [&](const std::string& target, const std::string& body) {
    return serve_e2e::request_text("POST", target, host, {bearer}, body);
  };
  const auto get = [&](const std::string& target, std::vector<std::string> headers) {
    return serve_e2e::request_text("GET", target, host, headers);
  };
  const std::string off_map = "The location is off the map: latitude -90 to 90, longitude -180 to 180.";
  const std::string needs_route = "A route needs a start, an end and a speed.";
  const std::string no_token =
      "This needs the token that serve printed: open its address, or send Authorization: Bearer <token>.";
  const std::vector<Case> cases = {
      {"no token", get("/api/phones", {}), 401, no_token},
      {"wrong bearer", get("/api/phones", {"Authorization: Bearer e2e-token-0123456789abcdeX"}), 401, no_token},
      {"token too short", get("/api/phones", {"Authorization: Bearer e2e-token"}), 401, no_token},
      {"wrong cookie", get("/api/phones", {"Cookie: trovia_" + port + "=nope"}), 401, no_token},
      {"cookie of another port", get("/api/phones", {std::string("Cookie: trovia_1=") + Server::token}), 401, no_token},
      {"token in the query of the API", get(std::string("/api/phones?token=") + Server::token, {}), 401, no_token},
      {"wrong token in the address", get("/?token=nope", {}), 401, no_token},
      {"page without the cookie", get("/", {}), 401, no_token},
      {"cookie opens the API", get("/api/phones", {cookie}), 200, ""},
      {"cookie opens the page", get("/", {cookie}), 200, ""},
      {"another site's name", serve_e2e::request_text("GET", "/api/phones", "evil.example:" + port, {bearer}), 421, ""},
      {"another port", serve_e2e::request_text("GET", "/api/phones", "127.0.0.1:1", {bearer}), 421, ""},
      {"no Host", serve_e2e::request_text("GET", "/api/phones", "", {bearer}), 421, ""},
      {"localhost", serve_e2e::request_text("GET", "/api/phones", "localhost:" + port, {bearer}), 200, ""},
      {"another site's page", get("/api/phones", {bearer, "Origin: http://evil.example"}), 403, ""},
      {"a sandboxed page", get("/api/phones", {bearer, "Origin: null"}), 403, ""},
      {"own origin", get("/api/phones", {bearer, "Origin: http://" + host}), 200, ""},
      {"bad JSON", put("{lat: 1, lon: 2}"), 400, "The body is not JSON."},
      {"not an object", put("[48, 2]"), 400, "The body must be a JSON object."},
      {"string latitude", put(R"({"lat":"48","lon":2})"), 400, "The body's \"lat\" must be a number."},
      {"boolean longitude", put(R"({"lat":48,"lon":true})"), 400, "The body's \"lon\" must be a number."},
      {"no longitude", put(R"({"lat":48})"), 400, "The body's \"lon\" must be a number."},
      {"NaN", put(R"({"lat":NaN,"lon":2})"), 400, "The body is not JSON."},
      {"latitude 91", put(R"({"lat":91,"lon":2})"), 400, off_map},
      {"longitude -180.5", put(R"({"lat":1,"lon":-180.5})"), 400, off_map},
      {"latitude just past the pole", put(R"({"lat":-90.000001,"lon":2})"), 400, off_map},
      {"beyond a double", put(R"({"lat":1e400,"lon":2})"), 400, "The body is not JSON."},
      {"nested deep", put(repeat("[", 100) + repeat("]", 100)), 400, "The body nests too deep."},
      {"2 MiB of JSON", put(R"({"lat":1,"lon":2,"pad":")" + std::string(2 << 20, 'x') + "\"}"), 413,
       "The body is larger than 1 MiB."},
      {"one route point", post(at(ada, "route"), R"({"speed":1,"points":[[1,2]]})"), 400, needs_route},
      {"route speed 0", post(at(ada, "route"), R"({"speed":0,"points":[[1,2],[1,3]]})"), 400, needs_route},
      {"route point off the map", post(at(ada, "route"), R"({"speed":1,"points":[[1,2],[100,3]]})"), 400,
       "A route point is off the map."},
      {"route point of three numbers", post(at(ada, "route"), R"({"speed":1,"points":[[1,2,3],[1,3]]})"), 400,
       "The body's \"points\" must be a list of [lat, lon] pairs."},
      {"route file of no format", post(at(ada, "route") + "?speed=walk", "<html></html>"), 400, ""},
      {"route file speed unknown", post(at(ada, "route") + "?speed=sprint", "1,2\n1,3\n"), 400,
       "The speed must be a number of m/s, or walk, run, cycle or drive."},
      {"joystick heading a word", serve_e2e::request_text("PUT", at(ada, "joystick"), host, {bearer},
                                                          R"({"heading":"north","speed":1})"),
       400, "The body's \"heading\" must be a number."},
      {"joystick backwards", serve_e2e::request_text("PUT", at(ada, "joystick"), host, {bearer},
                                                     R"({"heading":0,"speed":-1})"),
       400, "The body's \"speed\" must be 0 or more m/s, or walk, run, cycle or drive."},
      {"unknown phone", serve_e2e::request_text("PUT", at("00008110-FFFFFFFFFFFFFFFF", "location"), host, {bearer},
                                                R"({"lat":1,"lon":2})"),
       404, "Can't reach the iPhone 00008110-FFFFFFFFFFFFFFFF. Unlock it, or plug it in."},
      {"no such endpoint", get("/api/nothing", {bearer}), 404, "Nothing is served at this address."},
      {"no such phone action", post(at(ada, "teleport"), "{}"), 404, "Nothing is served at this address."},
      {"POST to the list", serve_e2e::request_text("POST", "/api/phones", host, {bearer}), 405, ""},
      {"GET a location", get(location, {bearer}), 405, ""},
      {"PATCH a location", serve_e2e::request_text("PATCH", location, host, {bearer}, "{}"), 405, ""},
      {"DELETE a route", serve_e2e::request_text("DELETE", at(ada, "route"), host, {bearer}), 405, ""},
      {"17.2", serve_e2e::request_text("PUT", at(bea, "location"), host, {bearer}, R"({"lat":1,"lon":2})"), 409,
       bea_sentence},
  };

  // A client that never finishes its head holds one thread for a moment, and nothing else.
  const int slow = serve_e2e::connect_to(server.port());
  serve_e2e::send_all(slow, "GET /api/phones HTTP/1.1\r\nHost: " + host + "\r\n");
  const auto slow_since = std::chrono::steady_clock::now();

  const std::string preview = R"({"speed":"walk","points":[[48.85837,2.294481],[48.86,2.295]]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = serve_e2e::exchange(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_FALSE(answer.has("access-control-allow-origin"));
    if (c.status >= 400) {
      EXPECT_TRUE(answer.json().contains("error")) << answer.body;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json()["error"], c.error);
    }
    if (c.status == 405) {
      EXPECT_TRUE(answer.has("allow"));
    }
    if (c.status == 401) {
      EXPECT_EQ(answer.headers["www-authenticate"], "Bearer");
    }
    // And the server still answers the next one.
    EXPECT_EQ(server.call("POST", "/api/preview", preview).status, 200);
  }
  EXPECT_EQ(sim.events("simulate_location").size(), 0u);
  EXPECT_TRUE(invocations(sim).empty());

  // The token in the address becomes a cookie for this server alone, and the address loses it.
  const HttpAnswer entered = serve_e2e::exchange(server.port(), get(std::string("/?token=") + Server::token, {}));
  EXPECT_EQ(entered.status, 303);
  EXPECT_EQ(entered.headers.at("location"), "/");
  EXPECT_EQ(entered.headers.at("set-cookie"),
            "trovia_" + port + "=" + Server::token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(entered.has("access-control-allow-origin"));

  // The slow client's connection ends by the server's read timeout.
  const std::string slow_answer = serve_e2e::read_to_end(slow, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - slow_since, 15s);
  ::close(slow);
  (void)slow_answer;

  EXPECT_EQ(server.call("GET", "/api/phones").status, 200);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
