#include <charconv>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/serve.hpp"

namespace trovia::cli {

std::optional<Serve> parse_listen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  for (char c : host) {
    if (c <= ' ' || c == '/' || c == '[' || c == ']' || c == '@' || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  }
  return Serve{std::string(host), static_cast<std::uint16_t>(port)};
}

std::optional<Serve> parse_serve(std::span<const std::string> args) {
  if (args.empty() || args[0] != "serve") return std::nullopt;
  if (args.size() == 1) return Serve{};
  if (args.size() == 3 && args[1] == "--listen") return parse_listen(args[2]);
  return std::nullopt;
}

}  // namespace trovia::cli
