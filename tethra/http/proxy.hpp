#pragma once
// The web proxy a request goes through, chosen from the proxy variables as curl and git choose it:
// https_proxy for https URLs, http_proxy for http ones, no_proxy for the hosts that bypass both.
// The lower-case name wins over the upper-case one, and an empty value counts as unset. Nothing
// is bypassed implicitly, not even the loopback addresses: a proxy set is a proxy used.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tethra/base/result.hpp"
#include "tethra/http/message.hpp"
#include "tethra/http/settings.hpp"

namespace tethra::http {

struct Proxy {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  // "user:password", percent-decoded, for Proxy-Authorization; a secret: never logged or shown.
  std::optional<std::string> credentials;

  // host:port, brackets around an IPv6 literal: how logs and causes name the proxy.
  std::string address() const;

  bool operator==(const Proxy&) const = default;
};

// A proxy setting: "http://host:port", "host:port" or "host", each with an optional
// "user:password@" in front of the host. The error names no part of the value, which may hold a
// password.
Result<Proxy> parse_proxy(std::string_view value);

// Whether a no_proxy list exempts this host and port: "*" exempts everything; a name itself and
// every name below it (a leading dot changes nothing); an IP address itself; a CIDR block the
// addresses in it; an entry with ":port" only that port. Case is ignored; spaces around entries too.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// A variable's value; an empty optional when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

struct ProxyChoice {
  Proxy proxy;
  std::string variable;  // the name it came from, for a cause that says where to change it
};

// The proxy for this URL, none when no variable names one or no_proxy exempts the host.
Result<std::optional<ProxyChoice>> choose_proxy(const ParsedUrl& url, const Environment& environment);
// The same over the variables that the caller gave.
Result<std::optional<ProxyChoice>> choose_proxy(const ParsedUrl& url, const HttpSettings& settings);

}  // namespace tethra::http
