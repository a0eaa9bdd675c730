#pragma once
// What serve makes of one HTTP request, before any phone is asked: who may send it (the Host, the
// Origin, the token), which endpoint and method it names, and what its body says. A pure function
// of the request's parts, so that the server, the unit tests and the fuzzer run the same decisions
// and no socket is needed to check them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/route.hpp"

namespace trovia::cli::serve {

// A JSON body may hold this many bytes; a route file, given with ?speed=, this many.
inline constexpr std::size_t json_body_limit = 1024 * 1024;
inline constexpr std::size_t route_file_limit = 100 * 1024 * 1024;
// Deeper nesting than any body of the API has is refused before the JSON parser sees it.
inline constexpr std::size_t json_depth_limit = 16;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The request as the server library parsed it: the path without its query, both decoded.
struct HttpRequest {
  std::string method;
  std::string path;
  Fields query;
  Fields headers;  // names compared ignoring case
  std::string_view body;

  // The first value of the header, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> parameter(std::string_view name) const;
};

// Who the server is: the address it listens on and the token it requires.
struct Access {
  std::string host;  // as given, an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string token;
  // The name of the cookie that carries the token: one per port, so that two servers on one
  // machine do not overwrite each other's.
  std::string cookie_name() const;
};

// An answer given without asking any phone.
struct Refusal {
  int status = 400;
  std::string sentence;
  std::string allow;  // for 405: the methods the path takes
};

// GET /?token=<token>: the token becomes a cookie and the browser goes to "/" without it.
struct EnterWithToken {};
// GET /: the page.
struct Page {};
struct ListPhones {};
struct Events {};
struct SetLocation {
  std::string udid;
  Point position;
};
struct ClearLocation {
  std::string udid;
};
// Checked as play checks a route; thinned when it is handed over.
struct PlayRoute {
  std::string udid;
  std::vector<Point> points;
  double speed = 0;
};
struct StartWander {
  std::string udid;
  Point start;
};
struct Steer {
  std::string udid;
  double heading = 0;  // degrees clockwise from north, in [0, 360)
  double speed = 0;    // m/s; 0 stops
};
struct PreviewRoute {
  std::vector<Point> points;
  double speed = 0;
};
// GET /assets/<file>: a file of the page; the server knows which exist.
struct Asset {
  std::string path;
};
// The saved places and the positions gone to, shared by every browser on the machine.
struct GetPlaces {};
struct PutPlaces {
  std::string text;  // the body as checked, written out again
};

// What places.json may hold: this many saved places, the last this many positions gone to.
inline constexpr std::size_t places_limit = 1000;
inline constexpr std::size_t recent_limit = 20;
inline constexpr std::size_t place_name_limit = 200;  // bytes of UTF-8

using Decoded = std::variant<Refusal, EnterWithToken, Page, ListPhones, Events, SetLocation, ClearLocation, PlayRoute,
                             StartWander, Steer, PreviewRoute, Asset, GetPlaces, PutPlaces>;

// {"places":[{"name","lat","lon"},...],"recent":[{"lat","lon"},...]} as places.json keeps it, or
// the sentence that says what is wrong with it.
std::variant<std::string, Refusal> check_places(std::string_view body);

// The Host, the Origin and the token, in that order; nothing when the request may go on.
std::optional<Refusal> check_access(const HttpRequest& request, const Access& access);

// The largest body the request's endpoint takes, known from its head alone.
std::size_t body_limit(const HttpRequest& request);

// The sentence of a 413 for that limit.
Refusal too_large(std::size_t limit);

// Everything: access, endpoint, method and body.
Decoded decode_request(const HttpRequest& request, const Access& access);

// Whether the JSON text nests no deeper than `limit` arrays and objects; strings are skipped, so
// a bracket inside one does not count. Text that is not JSON may pass: the parser judges it.
bool json_depth_within(std::string_view text, std::size_t limit);

// The udid of /api/phones/<udid>/...: what a daemon lists, and nothing that needs escaping.
bool plausible_udid(std::string_view text);

// Equal in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace trovia::cli::serve
