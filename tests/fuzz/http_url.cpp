// A URL and a redirect location from arbitrary text: the first line is the URL, the rest the location.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tethra/http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t newline = text.find('\n');
  std::string_view url = text.substr(0, newline);
  std::string_view location = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
  auto parsed = tethra::http::parse_url(url);
  if (parsed && !parsed->path.starts_with('/')) __builtin_trap();
  auto resolved = tethra::http::resolve_redirect(url, location);
  // A relative location on a good base stays on that base's scheme and server.
  if (parsed && resolved && !location.starts_with("http://") && !location.starts_with("https://")) {
    auto again = tethra::http::parse_url(*resolved);
    if (again && (again->https != parsed->https || again->host != parsed->host)) __builtin_trap();
  }
  return 0;
}
