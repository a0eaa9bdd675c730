#include "cli/serve/request.hpp"

#include <cmath>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "cli/ascii.hpp"
#include "cli/command.hpp"
#include "cli/numbers.hpp"
#include "core/route_file/route_file.hpp"

namespace trovia::cli::serve {
namespace {

using Json = nlohmann::json;

constexpr std::string_view phones_prefix = "/api/phones/";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> find_field(const Fields& fields, std::string_view name, bool ignore_case) {
  for (const auto& [key, value] : fields) {
    if (ignore_case ? same_ignoring_case(key, name) : key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Refusal refuse(int status, std::string sentence) { return Refusal{status, std::move(sentence), {}}; }

Refusal not_json() { return refuse(400, "The body is not JSON."); }

Refusal wrong_method(std::string allow) {
  return Refusal{405, "This address does not take that method; it takes " + allow + ".", std::move(allow)};
}

Refusal nothing_here() { return refuse(404, "Nothing is served at this address."); }

// The names by which a browser or a script on this machine reaches the server. A name that merely
// resolves to 127.0.0.1 is not among them: that is how a page on another site would get in.
bool host_allowed(std::string_view host, const Access& access) {
  const std::string port = ":" + std::to_string(access.port);
  const std::string own = access.host.find(':') != std::string::npos ? "[" + access.host + "]" : access.host;
  for (const std::string& name : {own, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")}) {
    if (same_ignoring_case(host, name + port)) return true;
  }
  return false;
}

std::optional<std::string_view> bearer_token(const HttpRequest& request) {
  auto authorization = request.header("Authorization");
  if (!authorization) return std::nullopt;
  std::string_view text = trim_spaces(*authorization);
  constexpr std::string_view scheme = "bearer";
  if (text.size() <= scheme.size() || !equals_ignoring_case(text.substr(0, scheme.size()), scheme) ||
      (text[scheme.size()] != ' ' && text[scheme.size()] != '\t')) {
    return std::nullopt;
  }
  return trim_spaces(text.substr(scheme.size()));
}

std::optional<std::string_view> cookie_token(const HttpRequest& request, const Access& access) {
  const std::string name = access.cookie_name();
  for (const auto& [key, value] : request.headers) {
    if (!same_ignoring_case(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      const std::string_view pair = trim_spaces(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

bool entering(const HttpRequest& request) { return request.path == "/" && request.parameter("token").has_value(); }

bool is_get(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

// A number of a JSON body, or the sentence that names the member.
std::expected<double, Refusal> number_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_number()) {
    return std::unexpected(refuse(400, std::string("The body's \"") + name + "\" must be a number."));
  }
  return it->get<double>();
}

std::expected<double, Refusal> speed_member(const Json& body, std::string_view sentence) {
  auto it = body.find("speed");
  std::optional<double> speed;
  if (it != body.end() && it->is_number()) speed = it->get<double>();
  if (it != body.end() && it->is_string()) speed = parse_speed(it->get_ref<const std::string&>());
  if (!speed) return std::unexpected(refuse(400, std::string(sentence)));
  return *speed;
}

constexpr std::string_view route_speed_sentence =
    "The body's \"speed\" must be a number of m/s, or walk, run, cycle or drive.";

std::expected<Json, Refusal> json_object(std::string_view body) {
  if (!json_depth_within(body, json_depth_limit)) return std::unexpected(refuse(400, "The body nests too deep."));
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(not_json());
  if (!parsed.is_object()) return std::unexpected(refuse(400, "The body must be a JSON object."));
  return parsed;
}

std::expected<Point, Refusal> point_body(std::string_view body) {
  auto object = json_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto lat = number_member(*object, "lat");
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = number_member(*object, "lon");
  if (!lon) return std::unexpected(std::move(lon.error()));
  return Point{*lat, *lon};
}

// On the map as every point of a route must be; a value that is not a number fails too.
bool on_map(Point p) { return std::abs(p.latitude) <= 90.0 && std::abs(p.longitude) <= 180.0; }

std::expected<Point, Refusal> location_body(std::string_view body) {
  auto point = point_body(body);
  if (point && !on_map(*point)) {
    return std::unexpected(refuse(400, "The location is off the map: latitude -90 to 90, longitude -180 to 180."));
  }
  return point;
}

struct RouteBody {
  std::vector<Point> points;
  double speed = 0;
};

// {"speed": ..., "points": [[lat, lon], ...]}.
std::expected<RouteBody, Refusal> route_json(std::string_view body) {
  auto object = json_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto speed = speed_member(*object, route_speed_sentence);
  if (!speed) return std::unexpected(std::move(speed.error()));
  auto points = object->find("points");
  const Refusal bad_points = refuse(400, "The body's \"points\" must be a list of [lat, lon] pairs.");
  if (points == object->end() || !points->is_array()) return std::unexpected(bad_points);
  RouteBody route{{}, *speed};
  route.points.reserve(points->size());
  for (const Json& pair : *points) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
      return std::unexpected(bad_points);
    }
    route.points.push_back(Point{pair[0].get<double>(), pair[1].get<double>()});
  }
  return route;
}

// A route file as play reads one, its speed in the query.
std::expected<RouteBody, Refusal> route_file_body(std::string_view body, std::string_view speed_text) {
  auto speed = parse_speed(speed_text);
  if (!speed) return std::unexpected(refuse(400, "The speed must be a number of m/s, or walk, run, cycle or drive."));
  route_file::PiecesSource source({body});
  auto file = route_file::read_route(source);
  if (!file) return std::unexpected(refuse(400, route_file::describe(file.error(), "The body")));
  return RouteBody{std::move(file->points), *speed};
}

std::expected<RouteBody, Refusal> route_body(const HttpRequest& request) {
  auto route = request.parameter("speed") ? route_file_body(request.body, *request.parameter("speed"))
                                          : route_json(request.body);
  if (!route) return route;
  if (auto checked = check_route(route->points, route->speed); !checked) {
    return std::unexpected(refuse(400, checked.error().display()));
  }
  return route;
}

std::expected<Steer, Refusal> steer_body(std::string udid, std::string_view body) {
  auto object = json_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto heading = number_member(*object, "heading");
  if (!heading) return std::unexpected(std::move(heading.error()));
  if (!std::isfinite(*heading)) return std::unexpected(refuse(400, "The body's \"heading\" must be a number."));
  constexpr std::string_view speed_sentence =
      "The body's \"speed\" must be 0 or more m/s, or walk, run, cycle or drive.";
  auto speed = speed_member(*object, speed_sentence);
  if (!speed) return std::unexpected(std::move(speed.error()));
  if (!(*speed >= 0) || !std::isfinite(*speed)) return std::unexpected(refuse(400, std::string(speed_sentence)));
  double degrees = std::fmod(*heading, 360.0);
  if (degrees < 0) degrees += 360.0;
  return Steer{std::move(udid), degrees, *speed};
}

std::expected<Json, Refusal> place_point(const Json& entry, bool named) {
  const Refusal bad = refuse(400, named ? "Each of the body's \"places\" must be {\"name\", \"lat\", \"lon\"}."
                                        : "Each of the body's \"recent\" must be {\"lat\", \"lon\"}.");
  if (!entry.is_object()) return std::unexpected(bad);
  auto lat = entry.find("lat");
  auto lon = entry.find("lon");
  if (lat == entry.end() || lon == entry.end() || !lat->is_number() || !lon->is_number()) return std::unexpected(bad);
  const Point p{lat->get<double>(), lon->get<double>()};
  if (!on_map(p)) {
    return std::unexpected(refuse(400, "A place is off the map: latitude -90 to 90, longitude -180 to 180."));
  }
  Json out = Json::object();
  if (named) {
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return std::unexpected(bad);
    const std::string& text = name->get_ref<const std::string&>();
    if (text.empty() || text.size() > place_name_limit) {
      return std::unexpected(refuse(400, "A place's name must have 1 to 200 bytes."));
    }
    out["name"] = text;
  }
  out["lat"] = p.latitude;
  out["lon"] = p.longitude;
  return out;
}

template <typename T, typename E>
Decoded either(std::expected<T, E> value) {
  if (!value) return std::move(value.error());
  return std::move(*value);
}

Decoded phone_endpoint(const HttpRequest& request, std::string udid, std::string_view action) {
  const std::string& method = request.method;
  if (action == "location") {
    if (method == "PUT") {
      auto point = location_body(request.body);
      if (!point) return std::move(point.error());
      return SetLocation{std::move(udid), *point};
    }
    if (method == "DELETE") return ClearLocation{std::move(udid)};
    return wrong_method("PUT, DELETE");
  }
  if (action == "route") {
    if (method != "POST") return wrong_method("POST");
    auto route = route_body(request);
    if (!route) return std::move(route.error());
    return PlayRoute{std::move(udid), std::move(route->points), route->speed};
  }
  if (action == "wander") {
    if (method != "POST") return wrong_method("POST");
    auto start = point_body(request.body);
    if (!start) return std::move(start.error());
    // The start is the wander's first point: the route check's sentence, as the wander command gives.
    const Point both[] = {*start, *start};
    if (auto checked = check_route(both, wander_speed); !checked) return refuse(400, checked.error().display());
    return StartWander{std::move(udid), *start};
  }
  if (action == "joystick") {
    if (method != "PUT") return wrong_method("PUT");
    return either(steer_body(std::move(udid), request.body));
  }
  return nothing_here();
}

}  // namespace

std::variant<std::string, Refusal> check_places(std::string_view body) {
  auto object = json_object(body);
  if (!object) return std::move(object.error());
  Json out = {{"places", Json::array()}, {"recent", Json::array()}};
  struct List {
    const char* member;
    bool named;
    std::size_t limit;
  };
  for (const auto& [member, named, limit] : {List{"places", true, places_limit}, List{"recent", false, recent_limit}}) {
    auto list = object->find(member);
    if (list == object->end()) continue;
    if (!list->is_array()) return refuse(400, std::string("The body's \"") + member + "\" must be a list.");
    if (list->size() > limit) {
      return refuse(400, std::string("The body's \"") + member + "\" may hold at most " + std::to_string(limit) + ".");
    }
    for (const Json& entry : *list) {
      auto checked = place_point(entry, named);
      if (!checked) return std::move(checked.error());
      out[member].push_back(std::move(*checked));
    }
  }
  // A name that is not UTF-8 was refused by the parser, so the text written is valid JSON.
  return out.dump(1, ' ') + "\n";
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_field(headers, name, true); }

std::optional<std::string_view> HttpRequest::parameter(std::string_view name) const {
  return find_field(query, name, false);
}

std::string Access::cookie_name() const { return "trovia_" + std::to_string(port); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool plausible_udid(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<Refusal> check_access(const HttpRequest& request, const Access& access) {
  const auto host = request.header("Host");
  if (!host || !host_allowed(*host, access)) {
    return refuse(421, "This server answers only to its own address and to 127.0.0.1, localhost and [::1].");
  }
  // A page of another site may send requests here, but its browser names that site as the origin.
  if (auto origin = request.header("Origin"); origin && !same_ignoring_case(*origin, "http://" + std::string(*host))) {
    return refuse(403, "Requests from other sites are refused.");
  }
  const Refusal no_token =
      refuse(401, "This needs the token that serve printed: open its address, or send Authorization: Bearer <token>.");
  if (entering(request)) {
    if (!same_secret(*request.parameter("token"), access.token)) return no_token;
    return std::nullopt;
  }
  auto token = bearer_token(request);
  if (!token) token = cookie_token(request, access);
  if (!token || !same_secret(*token, access.token)) return no_token;
  return std::nullopt;
}

std::size_t body_limit(const HttpRequest& request) {
  const bool route_file = request.parameter("speed").has_value() &&
                          (request.path == "/api/preview" ||
                           (request.path.starts_with(phones_prefix) && request.path.ends_with("/route")));
  return route_file ? route_file_limit : json_body_limit;
}

Refusal too_large(std::size_t limit) {
  return refuse(413, limit == route_file_limit ? "The body is larger than 100 MiB." : "The body is larger than 1 MiB.");
}

Decoded decode_request(const HttpRequest& request, const Access& access) {
  if (auto refused = check_access(request, access)) return std::move(*refused);
  if (const std::size_t limit = body_limit(request); request.body.size() > limit) return too_large(limit);
  const std::string& path = request.path;
  if (path == "/") {
    if (!is_get(request)) return wrong_method("GET");
    if (entering(request)) return EnterWithToken{};
    return Page{};
  }
  if (path.starts_with("/assets/")) {
    if (!is_get(request)) return wrong_method("GET");
    return Asset{path};
  }
  if (path == "/api/places") {
    if (is_get(request)) return GetPlaces{};
    if (request.method != "PUT") return wrong_method("GET, PUT");
    auto checked = check_places(request.body);
    if (auto* refusal = std::get_if<Refusal>(&checked)) return std::move(*refusal);
    return PutPlaces{std::move(std::get<std::string>(checked))};
  }
  if (path == "/api/phones") {
    if (!is_get(request)) return wrong_method("GET");
    return ListPhones{};
  }
  if (path == "/api/events") {
    if (!is_get(request)) return wrong_method("GET");
    return Events{};
  }
  if (path == "/api/preview") {
    if (request.method != "POST") return wrong_method("POST");
    auto route = route_body(request);
    if (!route) return std::move(route.error());
    return PreviewRoute{std::move(route->points), route->speed};
  }
  if (!path.starts_with(phones_prefix)) return nothing_here();
  const std::string_view rest = std::string_view(path).substr(phones_prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nothing_here();
  const std::string_view udid = rest.substr(0, slash);
  const std::string_view action = rest.substr(slash + 1);
  if (!plausible_udid(udid)) return refuse(404, "No iPhone is listed under this UDID.");
  return phone_endpoint(request, std::string(udid), action);
}

}  // namespace trovia::cli::serve
