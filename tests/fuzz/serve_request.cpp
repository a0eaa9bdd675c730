// Any request as serve's decoder sees it: the first byte picks the method, then a line of path, a
// line of query ("k=v&k=v"), header lines up to an empty one, and the body. Nothing may crash,
// nothing without the token may pass, and every action that passes holds what its phone accepts.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/serve/request.hpp"
#include "core/route.hpp"

namespace {

using namespace trovia::cli::serve;

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

Fields query_of(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    const std::string_view pair = text.substr(0, text.find('&'));
    text = pair.size() < text.size() ? text.substr(pair.size() + 1) : std::string_view{};
    const std::size_t equals = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, equals)),
                     equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1)));
  }
  return out;
}

void check(const Decoded& decoded) {
  if (const auto* refusal = std::get_if<Refusal>(&decoded)) {
    if (refusal->sentence.empty()) std::abort();
    switch (refusal->status) {
      case 400: case 401: case 403: case 404: case 405: case 413: case 421: return;
      default: std::abort();
    }
  }
  if (const auto* set = std::get_if<SetLocation>(&decoded)) {
    if (!(std::abs(set->position.latitude) <= 90 && std::abs(set->position.longitude) <= 180)) std::abort();
  }
  if (const auto* route = std::get_if<PlayRoute>(&decoded)) {
    if (!trovia::check_route(route->points, route->speed)) std::abort();
  }
  if (const auto* preview = std::get_if<PreviewRoute>(&decoded)) {
    if (!trovia::check_route(preview->points, preview->speed)) std::abort();
  }
  if (const auto* steer = std::get_if<Steer>(&decoded)) {
    if (!(steer->heading >= 0 && steer->heading < 360 && steer->speed >= 0 && std::isfinite(steer->speed))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  const Access access{"127.0.0.1", 7175, "fuzz-token"};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpRequest request;
  request.method = methods[data[0] % std::size(methods)];
  request.path = std::string(take_line(rest));
  request.query = query_of(take_line(rest));
  for (std::string_view line = take_line(rest); !line.empty(); line = take_line(rest)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  request.body = rest;
  const Decoded decoded = decode_request(request, access);
  check(decoded);
  // The token is the only way in: a request that does not carry it anywhere is refused.
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(access.token) == std::string_view::npos &&
      !std::holds_alternative<Refusal>(decoded)) {
    std::abort();
  }
  return 0;
}
