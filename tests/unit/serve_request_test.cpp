// serve's decisions without a socket: who may send a request, which action it names, and what its
// body holds; the listen address; and the event hub's bounds.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/serve.hpp"
#include "cli/serve/events.hpp"
#include "cli/serve/request.hpp"

namespace {

using namespace trovia::cli::serve;
using trovia::Point;

const Access access{"127.0.0.1", 7175, "secret-token"};

HttpRequest request(std::string method, std::string path, std::string_view body = {}, Fields query = {},
                    Fields headers = {{"Host", "127.0.0.1:7175"}, {"Authorization", "Bearer secret-token"}}) {
  return HttpRequest{std::move(method), std::move(path), std::move(query), std::move(headers), body};
}

// A request that must be refused, with its status and sentence.
struct RefusalCase {
  const char* name;
  HttpRequest request;
  int status;
  std::string sentence;
};

void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decode_request(c.request, access);
    ASSERT_TRUE(std::holds_alternative<Refusal>(decoded));
    EXPECT_EQ(std::get<Refusal>(decoded).status, c.status);
    EXPECT_EQ(std::get<Refusal>(decoded).sentence, c.sentence);
  }
}

int status_of(const Decoded& decoded) {
  if (const auto* refusal = std::get_if<Refusal>(&decoded)) return refusal->status;
  return 200;
}

TEST(ServeRequest, AccessByHostOriginAndToken) {
  struct Case {
    const char* name;
    Fields headers;
    Fields query;
    std::string path;
    int status;
  };
  const std::string bearer = "Bearer secret-token";
  const std::vector<Case> cases = {
      {"bearer", {{"Host", "127.0.0.1:7175"}, {"Authorization", bearer}}, {}, "/api/phones", 200},
      {"scheme in any case", {{"Host", "127.0.0.1:7175"}, {"authorization", "bEaReR  secret-token"}}, {}, "/api/phones", 200},
      {"cookie", {{"Host", "localhost:7175"}, {"Cookie", "a=b; trovia_7175=secret-token; c=d"}}, {}, "/api/phones", 200},
      {"[::1]", {{"Host", "[::1]:7175"}, {"Authorization", bearer}}, {}, "/api/phones", 200},
      {"LOCALHOST", {{"Host", "LOCALHOST:7175"}, {"Authorization", bearer}}, {}, "/api/phones", 200},
      {"own origin", {{"Host", "localhost:7175"}, {"Origin", "http://localhost:7175"}, {"Authorization", bearer}}, {},
       "/api/phones", 200},
      {"token enters the page", {{"Host", "127.0.0.1:7175"}}, {{"token", "secret-token"}}, "/", 200},
      {"no token", {{"Host", "127.0.0.1:7175"}}, {}, "/api/phones", 401},
      {"a prefix of the token", {{"Host", "127.0.0.1:7175"}, {"Authorization", "Bearer secret"}}, {}, "/api/phones", 401},
      {"the token and more", {{"Host", "127.0.0.1:7175"}, {"Authorization", bearer + "x"}}, {}, "/api/phones", 401},
      {"basic scheme", {{"Host", "127.0.0.1:7175"}, {"Authorization", "Basic secret-token"}}, {}, "/api/phones", 401},
      {"empty bearer", {{"Host", "127.0.0.1:7175"}, {"Authorization", "Bearer "}}, {}, "/api/phones", 401},
      {"cookie of another port", {{"Host", "127.0.0.1:7175"}, {"Cookie", "trovia_7176=secret-token"}}, {}, "/api/phones", 401},
      {"token in the query of the API", {{"Host", "127.0.0.1:7175"}}, {{"token", "secret-token"}}, "/api/phones", 401},
      {"wrong token for the page", {{"Host", "127.0.0.1:7175"}}, {{"token", "secret-tokem"}}, "/", 401},
      {"rebound name", {{"Host", "evil.example:7175"}, {"Authorization", bearer}}, {}, "/api/phones", 421},
      {"no port", {{"Host", "127.0.0.1"}, {"Authorization", bearer}}, {}, "/api/phones", 421},
      {"no Host", {{"Authorization", bearer}}, {}, "/api/phones", 421},
      {"other origin", {{"Host", "127.0.0.1:7175"}, {"Origin", "http://evil.example"}, {"Authorization", bearer}}, {},
       "/api/phones", 403},
      {"origin of another port", {{"Host", "127.0.0.1:7175"}, {"Origin", "http://127.0.0.1:8000"}, {"Authorization", bearer}},
       {}, "/api/phones", 403},
      {"https origin", {{"Host", "127.0.0.1:7175"}, {"Origin", "https://127.0.0.1:7175"}, {"Authorization", bearer}}, {},
       "/api/phones", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(decode_request(request("GET", c.path, {}, c.query, c.headers), access)), c.status);
  }
}

TEST(ServeRequest, AnIpv6ListenAddressAnswersToItsBracketedName) {
  const Access v6{"::1", 8080, "t"};
  EXPECT_FALSE(check_access(request("GET", "/api/phones", {}, {}, {{"Host", "[::1]:8080"}, {"Authorization", "Bearer t"}}), v6));
  const Access lan{"192.168.1.5", 8080, "t"};
  EXPECT_FALSE(check_access(request("GET", "/", {}, {}, {{"Host", "192.168.1.5:8080"}, {"Cookie", "trovia_8080=t"}}), lan));
  EXPECT_EQ(check_access(request("GET", "/", {}, {}, {{"Host", "192.168.1.6:8080"}, {"Cookie", "trovia_8080=t"}}), lan)->status,
            421);
}

TEST(ServeRequest, EachEndpointDecodesToItsAction) {
  const std::string udid = "00008110-001C195E3A01801E";
  const std::string phone = "/api/phones/" + udid;
  {
    auto d = decode_request(request("PUT", phone + "/location", R"({"lat":48.5,"lon":-2})"), access);
    ASSERT_TRUE(std::holds_alternative<SetLocation>(d));
    EXPECT_EQ(std::get<SetLocation>(d).udid, udid);
    EXPECT_EQ(std::get<SetLocation>(d).position, (Point{48.5, -2}));
  }
  EXPECT_TRUE(std::holds_alternative<ClearLocation>(decode_request(request("DELETE", phone + "/location"), access)));
  {
    auto d = decode_request(request("POST", phone + "/route", R"({"speed":"cycle","points":[[1,2],[1.5,2.5]]})"), access);
    ASSERT_TRUE(std::holds_alternative<PlayRoute>(d));
    EXPECT_EQ(std::get<PlayRoute>(d).speed, 5.5);
    EXPECT_EQ(std::get<PlayRoute>(d).points, (std::vector<Point>{{1, 2}, {1.5, 2.5}}));
  }
  {
    auto d = decode_request(request("POST", phone + "/route", "1,2\n1.5,2.5\n", {{"speed", "3"}}), access);
    ASSERT_TRUE(std::holds_alternative<PlayRoute>(d));
    EXPECT_EQ(std::get<PlayRoute>(d).speed, 3);
    EXPECT_EQ(std::get<PlayRoute>(d).points.size(), 2u);
  }
  {
    auto d = decode_request(request("POST", phone + "/wander", R"({"lat":1,"lon":2})"), access);
    ASSERT_TRUE(std::holds_alternative<StartWander>(d));
    EXPECT_EQ(std::get<StartWander>(d).start, (Point{1, 2}));
  }
  {
    auto d = decode_request(request("PUT", phone + "/joystick", R"({"heading":-90,"speed":"walk"})"), access);
    ASSERT_TRUE(std::holds_alternative<Steer>(d));
    EXPECT_EQ(std::get<Steer>(d).heading, 270);
    EXPECT_EQ(std::get<Steer>(d).speed, 1.4);
  }
  {
    auto d = decode_request(request("PUT", phone + "/joystick", R"({"heading":720,"speed":0})"), access);
    ASSERT_TRUE(std::holds_alternative<Steer>(d));
    EXPECT_EQ(std::get<Steer>(d).heading, 0);
    EXPECT_EQ(std::get<Steer>(d).speed, 0);
  }
  EXPECT_TRUE(std::holds_alternative<PreviewRoute>(
      decode_request(request("POST", "/api/preview", R"({"speed":1,"points":[[1,2],[1,3]]})"), access)));
  EXPECT_TRUE(std::holds_alternative<ListPhones>(decode_request(request("GET", "/api/phones"), access)));
  EXPECT_TRUE(std::holds_alternative<ListPhones>(decode_request(request("HEAD", "/api/phones"), access)));
  EXPECT_TRUE(std::holds_alternative<Events>(decode_request(request("GET", "/api/events"), access)));
  EXPECT_TRUE(std::holds_alternative<Page>(decode_request(request("GET", "/"), access)));
}

TEST(ServeRequest, RefusalsNameTheirFault) {
  const std::string phone = "/api/phones/A1";
  const std::string big(json_body_limit + 1, ' ');
  const std::vector<RefusalCase> cases = {
      {"udid with a dot", request("PUT", "/api/phones/a.b/location", "{}"), 404, "No iPhone is listed under this UDID."},
      {"empty udid", request("PUT", "/api/phones//location", "{}"), 404, "No iPhone is listed under this UDID."},
      {"udid too long", request("PUT", "/api/phones/" + std::string(65, 'a') + "/location", "{}"), 404,
       "No iPhone is listed under this UDID."},
      {"extra segment", request("PUT", phone + "/location/x", "{}"), 404, "Nothing is served at this address."},
      {"no action", request("PUT", phone, "{}"), 404, "Nothing is served at this address."},
      {"POST a location", request("POST", phone + "/location", "{}"), 405,
       "This address does not take that method; it takes PUT, DELETE."},
      {"GET the preview", request("GET", "/api/preview"), 405, "This address does not take that method; it takes POST."},
      {"JSON over 1 MiB", request("PUT", phone + "/location", big), 413, "The body is larger than 1 MiB."},
      {"empty body", request("PUT", phone + "/location", ""), 400, "The body is not JSON."},
      {"trailing bytes", request("PUT", phone + "/location", R"({"lat":1,"lon":2} x)"), 400, "The body is not JSON."},
      {"not UTF-8", request("PUT", phone + "/location", "{\"lat\":1,\"lon\":2,\"x\":\"\xff\"}"), 400, "The body is not JSON."},
      {"null latitude", request("PUT", phone + "/location", R"({"lat":null,"lon":2})"), 400,
       "The body's \"lat\" must be a number."},
      {"route points not a list", request("POST", phone + "/route", R"({"speed":1,"points":{}})"), 400,
       "The body's \"points\" must be a list of [lat, lon] pairs."},
      {"route without speed", request("POST", phone + "/route", R"({"points":[[1,2],[1,3]]})"), 400,
       "The body's \"speed\" must be a number of m/s, or walk, run, cycle or drive."},
      {"route speed a strange word", request("POST", phone + "/route", R"({"speed":"crawl","points":[[1,2],[1,3]]})"), 400,
       "The body's \"speed\" must be a number of m/s, or walk, run, cycle or drive."},
      {"route speed NaN as text", request("POST", phone + "/route", R"({"speed":"nan","points":[[1,2],[1,3]]})"), 400,
       "A route needs a start, an end and a speed."},
      {"route file with one point", request("POST", phone + "/route", "1,2\n", {{"speed", "walk"}}), 400,
       "The body holds only one point; a route needs at least two."},
      {"route file off the map", request("POST", "/api/preview", "1,2\n91,2\n", {{"speed", "walk"}}), 400,
       "The body, line 2: the latitude 91 is off the map."},
      {"wander off the map", request("POST", phone + "/wander", R"({"lat":1,"lon":181})"), 400,
       "A route point is off the map."},
      {"joystick infinite speed", request("PUT", phone + "/joystick", R"({"heading":1,"speed":"inf"})"), 400,
       "The body's \"speed\" must be 0 or more m/s, or walk, run, cycle or drive."},
      {"joystick without heading", request("PUT", phone + "/joystick", R"({"speed":1})"), 400,
       "The body's \"heading\" must be a number."},
  };
  expect_refusals(cases);
}

TEST(ServeRequest, ARouteFileMayBeLargerThanJson) {
  const std::string body(json_body_limit + 1, ' ');
  EXPECT_EQ(body_limit(request("POST", "/api/phones/A/route", body, {{"speed", "1"}})), route_file_limit);
  EXPECT_EQ(body_limit(request("POST", "/api/preview", body, {{"speed", "1"}})), route_file_limit);
  EXPECT_EQ(body_limit(request("POST", "/api/phones/A/route", body)), json_body_limit);
  EXPECT_EQ(body_limit(request("PUT", "/api/phones/A/location", body, {{"speed", "1"}})), json_body_limit);
  // Blank lines around the points: the file's size decides nothing below its limit.
  const std::string file = body + "1,2\n1,3\n";
  EXPECT_TRUE(std::holds_alternative<PlayRoute>(
      decode_request(request("POST", "/api/phones/A/route", file, {{"speed", "1"}}), access)));
}

TEST(ServeRequest, PlacesAreCheckedAndWrittenOutAgain) {
  {
    auto d = decode_request(
        request("PUT", "/api/places", R"({"places":[{"name":"Café","lat":48.5,"lon":2.25,"x":1}],"recent":[{"lat":1,"lon":2}]})"),
        access);
    ASSERT_TRUE(std::holds_alternative<PutPlaces>(d));
    // Unknown members are dropped, so the file keeps only what the page reads.
    const auto written = nlohmann::json::parse(std::get<PutPlaces>(d).text);
    EXPECT_EQ(written, nlohmann::json::parse(
                           R"({"places":[{"name":"Café","lat":48.5,"lon":2.25}],"recent":[{"lat":1.0,"lon":2.0}]})"));
  }
  EXPECT_TRUE(std::holds_alternative<GetPlaces>(decode_request(request("GET", "/api/places"), access)));
  EXPECT_TRUE(std::holds_alternative<Asset>(decode_request(request("GET", "/assets/main.js"), access)));

  std::string many_recent = R"({"recent":[)";
  for (std::size_t i = 0; i <= recent_limit; ++i) many_recent += std::string(i ? "," : "") + R"({"lat":1,"lon":2})";
  many_recent += "]}";
  // The requests below hold views of their bodies.
  const std::string long_name = R"({"places":[{"name":")" + std::string(place_name_limit + 1, 'a') + R"(","lat":1,"lon":2}]})";
  const std::vector<RefusalCase> cases = {
      {"POST places", request("POST", "/api/places", "{}"), 405, "This address does not take that method; it takes GET, PUT."},
      {"places not a list", request("PUT", "/api/places", R"({"places":{}})"), 400, "The body's \"places\" must be a list."},
      {"place without a name", request("PUT", "/api/places", R"({"places":[{"lat":1,"lon":2}]})"), 400,
       "Each of the body's \"places\" must be {\"name\", \"lat\", \"lon\"}."},
      {"empty name", request("PUT", "/api/places", R"({"places":[{"name":"","lat":1,"lon":2}]})"), 400,
       "A place's name must have 1 to 200 bytes."},
      {"name too long", request("PUT", "/api/places", long_name), 400, "A place's name must have 1 to 200 bytes."},
      {"off the map", request("PUT", "/api/places", R"({"recent":[{"lat":91,"lon":2}]})"), 400,
       "A place is off the map: latitude -90 to 90, longitude -180 to 180."},
      {"recent as text", request("PUT", "/api/places", R"({"recent":[{"lat":"1","lon":2}]})"), 400,
       "Each of the body's \"recent\" must be {\"lat\", \"lon\"}."},
      {"too many recent", request("PUT", "/api/places", many_recent), 400, "The body's \"recent\" may hold at most 20."},
      {"not JSON", request("PUT", "/api/places", "[1"), 400, "The body is not JSON."},
      {"POST an asset", request("POST", "/assets/main.js", "{}"), 405, "This address does not take that method; it takes GET."},
  };
  expect_refusals(cases);
}

TEST(ServeRequest, JsonDepthSkipsStrings) {
  EXPECT_TRUE(json_depth_within(R"({"a":[[1]]})", 3));
  EXPECT_FALSE(json_depth_within(R"({"a":[[1]]})", 2));
  EXPECT_TRUE(json_depth_within(R"({"a":"[[[[[[\"[[["})", 1));
  EXPECT_TRUE(json_depth_within("]]]]", 0));
}

TEST(ServeRequest, SecretsCompareWhole) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ab"));
  EXPECT_FALSE(same_secret("", ""));
}

TEST(ServeListen, Addresses) {
  struct Case {
    const char* text;
    std::optional<trovia::cli::Serve> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7175", trovia::cli::Serve{"127.0.0.1", 7175}},
      {"0.0.0.0:0", trovia::cli::Serve{"0.0.0.0", 0}},
      {"[::1]:65535", trovia::cli::Serve{"::1", 65535}},
      {"localhost:80", trovia::cli::Serve{"localhost", 80}},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[]:80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"a b:80", std::nullopt},
      {"user@host:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = trovia::cli::parse_listen(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    }
  }
  const std::vector<std::string> plain = {"serve"};
  EXPECT_EQ(trovia::cli::parse_serve(plain)->port, 7175);
  const std::vector<std::string> stray = {"serve", "--listen"};
  EXPECT_FALSE(trovia::cli::parse_serve(stray));
}

TEST(ServeEvents, AClientThatFallsBehindIsDroppedAndOthersGoOn) {
  EventHub hub;
  hub.publish("A", "{\"n\":0}");
  auto slow = hub.subscribe();
  auto quick = hub.subscribe();
  ASSERT_TRUE(slow && quick);
  // The snapshot at connect, then only changes.
  EXPECT_EQ(*hub.next(quick, std::chrono::milliseconds(0)), "event: phone\ndata: {\"n\":0}\n\n");
  hub.publish("A", "{\"n\":0}");
  EXPECT_EQ(*hub.next(quick, std::chrono::milliseconds(0)), "");
  for (std::size_t i = 1; i <= EventHub::queue_limit; ++i) {
    hub.publish("A", "{\"n\":" + std::to_string(i) + "}");
    EXPECT_TRUE(hub.next(quick, std::chrono::milliseconds(0)).has_value());
  }
  EXPECT_FALSE(hub.next(slow, std::chrono::milliseconds(0)).has_value());
  hub.publish("A", "{\"n\":-1}");
  EXPECT_EQ(*hub.next(quick, std::chrono::milliseconds(0)), "event: phone\ndata: {\"n\":-1}\n\n");
  hub.close();
  EXPECT_FALSE(hub.next(quick, std::chrono::milliseconds(0)).has_value());
}

TEST(ServeEvents, ListenersAreBounded) {
  EventHub hub;
  std::vector<std::shared_ptr<EventHub::Client>> clients;
  for (std::size_t i = 0; i < EventHub::client_limit; ++i) clients.push_back(hub.subscribe());
  EXPECT_EQ(hub.subscribe(), nullptr);
  hub.unsubscribe(clients.back());
  EXPECT_NE(hub.subscribe(), nullptr);
}

}  // namespace
