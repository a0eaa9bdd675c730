#pragma once
// How the web is reached, as the program's caller read it from its own settings: the library
// itself reads no environment, so that each caller (one command, or a server holding many phones)
// decides once what holds for its requests.
#include <array>
#include <map>
#include <string>

namespace tethra::http {

// The proxy variables that curl and git read, each case of each name: the caller hands over
// every one that is set, and choose_proxy decides which of them counts.
inline constexpr std::array<const char*, 6> proxy_variable_names = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                                    "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

// The variable that names extra certificate authorities, for texts that tell where to change it.
inline constexpr const char* extra_roots_variable = "TROVIA_EXTRA_ROOTS";

struct HttpSettings {
  // The values of the proxy variables that are set, by name; an empty value counts as unset.
  std::map<std::string, std::string, std::less<>> proxy_variables;
  // A PEM file of extra certificate authorities to trust beside the built-in ones; empty: none.
  std::string extra_roots;

  bool operator==(const HttpSettings&) const = default;
};

}  // namespace tethra::http
