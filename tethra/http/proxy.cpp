#include "tethra/http/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "tethra/base/decimal.hpp"
#include "tethra/http/roots.hpp"

namespace tethra::http {
namespace {

// curl's default for a proxy named without a port, whatever its scheme; git, through curl, agrees.
constexpr std::uint16_t default_proxy_port = 1080;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// 1 to 65535 in decimal digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length limit also refuses zero-padded forms such as "000080", whatever their value.
  const auto port = text.size() <= 5 ? parse_decimal_digits<std::uint16_t>(text) : std::nullopt;
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<asio::ip::address> ip_address(std::string_view text) {
  std::error_code ec;
  // The overload with an error code reports text that is no address without throwing, which
  // matters because ordinary host names come through here too.
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

template <std::size_t N>
bool same_leading_bits(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // Shifting 0xff00 right by take and keeping the low byte leaves the top take bits set. For a
    // prefix of 12 bits the first byte gets 0xff and the second, with take 4, gets 0xf0. A prefix
    // of 0 compares nothing and matches.
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// "address/bits"; a block of the other family, or a malformed one, holds nothing.
bool in_block(std::string_view block, const asio::ip::address& address) {
  const auto slash = block.find('/');
  const auto base = ip_address(block.substr(0, slash));
  const std::string_view bits_text = block.substr(slash + 1);
  const auto bits = bits_text.size() <= 3 ? parse_decimal_digits<unsigned>(bits_text) : std::nullopt;
  if (!base || !bits) return false;
  if (base->is_v4() && address.is_v4() && *bits <= 32) {
    return same_leading_bits(base->to_v4().to_bytes(), address.to_v4().to_bytes(), *bits);
  }
  if (base->is_v6() && address.is_v6() && *bits <= 128) {
    return same_leading_bits(base->to_v6().to_bytes(), address.to_v6().to_bytes(), *bits);
  }
  return false;
}

// One no_proxy entry against a host already lower-cased, without brackets or a final dot.
bool entry_matches(std::string_view entry, std::string_view host, const std::optional<asio::ip::address>& host_ip,
                   std::uint16_t port) {
  std::string_view name = entry;
  std::optional<std::string_view> port_text;
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    const std::string_view after = entry.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
    else if (!after.empty()) return false;
  } else if (std::ranges::count(entry, ':') == 1) {
    // More than one colon is a bare IPv6 address, which can name no port.
    name = entry.substr(0, entry.find(':'));
    port_text = entry.substr(entry.find(':') + 1);
  }
  // The port can only rule an entry out: one that differs or does not parse ends the match, and
  // otherwise the name still has to fit.
  if (port_text) {
    auto wanted = parse_port(*port_text);
    if (!wanted || *wanted != port) return false;
  }
  const std::string pattern = [&] {
    std::string text = ascii_lowercase(name);
    if (text.starts_with('.')) text.erase(0, 1);
    if (text.ends_with('.')) text.pop_back();
    return text;
  }();
  // An entry such as "." is empty by now, and an empty pattern would count as the ending of every
  // host below.
  if (pattern.empty()) return false;
  if (pattern.find('/') != std::string::npos) return host_ip && in_block(pattern, *host_ip);
  // Comparing parsed addresses makes different spellings equal, such as "::1" and
  // "0:0:0:0:0:0:0:1".
  if (auto address = ip_address(pattern)) return host_ip && *host_ip == *address;
  // The dot test keeps a suffix on a label boundary: for "example.com", "api.example.com" has a
  // dot at 15 - 11 - 1 = 3, but "badexample.com" has "d" at 2. Equality is tested first, so the
  // host is longer than the pattern when the index is computed. A host that is an address never
  // matches by suffix.
  return !host_ip && (host == pattern || (host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.'));
}

// The first of these variables that is set and not empty: its name and value.
std::optional<std::pair<std::string, std::string>> first_set(const Environment& environment,
                                                             std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty value does not end the search, so the next name still gets its turn.
    if (auto value = environment(name); value && !value->empty()) return std::pair{std::string(name), *value};
  }
  return std::nullopt;
}

}  // namespace

std::string Proxy::address() const { return host_and_port(host, port); }

Result<Proxy> parse_proxy(std::string_view value) {
  std::string_view rest = trim(value);
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = ascii_lowercase(rest.substr(0, scheme_end));
    if (scheme == "https") {
      return fail(TethraError::http("a proxy reached over TLS (https://) is not supported; name it with http://"));
    }
    // The scheme stays out of the text too: a mistyped value could hold anything there.
    if (scheme != "http") return fail(TethraError::http("only an http:// proxy is supported"));
    rest.remove_prefix(scheme_end + 3);
  }
  // A path after the address means nothing to a proxy; curl ignores it too.
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));

  Proxy proxy;
  // The last "@" is the separator, so one left unencoded in a password stays part of it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Decoded only after the split, so an encoded "@" cannot move the boundary: "u:p%40q@h" gives
    // the host "h" and the credentials "u:p@q".
    auto decoded = percent_decode(user_info);
    if (!decoded) return fail(TethraError::http("malformed percent-encoding in the user name or password"));
    // A user without a password is sent with an empty one, as curl does.
    proxy.credentials = user_info.find(':') == std::string_view::npos ? *decoded + ":" : *decoded;
  }

  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(TethraError::http("unterminated IPv6 literal"));
    proxy.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
    else if (!after.empty()) return fail(TethraError::http("text after the IPv6 literal"));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port, which is why an IPv6 address needs brackets here: from a
    // bare "::1" the host would be ":", which is refused below.
    proxy.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    proxy.host = authority;
  }
  // Checked ahead of the name test, which would also refuse an empty host but with a less exact
  // cause.
  if (proxy.host.empty()) return fail(TethraError::http("no host"));
  if (!is_valid_server_name(proxy.host)) return fail(TethraError::http("the host is neither a name nor an IP address"));
  proxy.port = default_proxy_port;
  if (port_text) {
    auto port = parse_port(*port_text);
    if (!port) return fail(TethraError::http("the port is not a number from 1 to 65535"));
    proxy.port = *port;
  }
  return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  // Brings the host to the form entry_matches expects. Brackets go before the address is parsed,
  // so "[::1]" is recognised as an address.
  std::string name = ascii_lowercase(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.pop_back();
  const auto host_ip = ip_address(name);
  // After the last entry start becomes size + 1, which ends the loop. An empty list gives one
  // empty entry, which is skipped.
  for (std::size_t start = 0; start <= no_proxy.size();) {
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    const std::string_view entry = trim(no_proxy.substr(start, comma - start));
    start = comma + 1;
    // The star is special only as a whole entry; in "*.example.com" it is an ordinary character.
    if (entry == "*") return true;
    if (!entry.empty() && entry_matches(entry, name, host_ip, port)) return true;
  }
  return false;
}


Result<std::optional<ProxyChoice>> choose_proxy(const ParsedUrl& url, const Environment& environment) {
  // The two schemes do not stand in for each other: an https URL with only http_proxy set goes
  // direct.
  auto setting = url.https ? first_set(environment, {"https_proxy", "HTTPS_PROXY"})
                           : first_set(environment, {"http_proxy", "HTTP_PROXY"});
  if (!setting) return std::optional<ProxyChoice>{};
  if (auto exempt = first_set(environment, {"no_proxy", "NO_PROXY"});
      exempt && bypasses_proxy(exempt->second, url.host, url.port)) {
    return std::optional<ProxyChoice>{};
  }
  auto proxy = parse_proxy(setting->second);
  if (!proxy) {
    return fail(TethraError::http(fmt::format("{} names no usable proxy: {}", setting->first, proxy.error().text())));
  }
  return std::optional<ProxyChoice>{ProxyChoice{std::move(*proxy), std::move(setting->first)}};
}

Result<std::optional<ProxyChoice>> choose_proxy(const ParsedUrl& url, const HttpSettings& settings) {
  return choose_proxy(url, [&settings](const char* name) -> std::optional<std::string> {
    const auto found = settings.proxy_variables.find(std::string_view(name));
    if (found == settings.proxy_variables.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace tethra::http
