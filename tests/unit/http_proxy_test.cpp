#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tethra/http/proxy.hpp"

namespace tethra::http {
namespace {

struct ProxyCase {
  std::string value;
  std::optional<Proxy> expected;  // none: refused
};

TEST(HttpProxy, ParsesASettingOrRefusesItWithoutRepeatingIt) {
  const std::vector<ProxyCase> cases = {
      {"http://proxy.example:3128", Proxy{"proxy.example", 3128, std::nullopt}},
      {"proxy.example:3128", Proxy{"proxy.example", 3128, std::nullopt}},
      {"  HTTP://proxy.example:8080/  ", Proxy{"proxy.example", 8080, std::nullopt}},
      {"http://proxy.example", Proxy{"proxy.example", 1080, std::nullopt}},
      {"10.1.2.3", Proxy{"10.1.2.3", 1080, std::nullopt}},
      {"http://[fd00::5]:3128", Proxy{"fd00::5", 3128, std::nullopt}},
      {"[fd00::5]", Proxy{"fd00::5", 1080, std::nullopt}},
      {"http://ann:s3cret@proxy.example:3128", Proxy{"proxy.example", 3128, "ann:s3cret"}},
      // The userinfo is percent-decoded; the last @ ends it.
      {"http://ann%40corp:p%3Aw%2F@d@proxy.example:3128", Proxy{"proxy.example", 3128, "ann@corp:p:w/@d"}},
      {"ann@proxy.example:3128", Proxy{"proxy.example", 3128, "ann:"}},
      {"https://proxy.example:443", std::nullopt},
      {"socks5://proxy.example:1080", std::nullopt},
      {"http://proxy.example:0", std::nullopt},
      {"http://proxy.example:65536", std::nullopt},
      {"http://proxy.example:31x", std::nullopt},
      {"http://:3128", std::nullopt},
      {"http://[fd00::5", std::nullopt},
      {"http://pro xy:3128", std::nullopt},
      {"http://ann:s3cret%4@proxy.example", std::nullopt},
      {"http://ann:s3cret@:3128", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_proxy(c.value);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos) << parsed.error().text();
    }
  }
  EXPECT_EQ((Proxy{"fd00::5", 3128, std::nullopt}.address()), "[fd00::5]:3128");
}

struct BypassCase {
  std::string no_proxy;
  std::string host;
  std::uint16_t port;
  bool bypassed;
};

TEST(HttpProxy, NoProxyExemptsWhatCurlExempts) {
  const std::vector<BypassCase> cases = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "www.EXAMPLE.com", 443, true},
      {"EXAMPLE.COM", "a.b.example.com.", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "www.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"www.example.com", "example.com", 443, false},
      {" other.org , example.com ", "example.com", 80, true},
      {"other.org,,", "example.com", 80, false},
      {"", "example.com", 80, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.7", "10.0.0.7", 80, true},
      {"10.0.0.7", "10.0.0.8", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.4.0/22", "192.168.7.255", 80, true},
      {"192.168.4.0/22", "192.168.8.0", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8081, false},
      // A block or an address never matches a name, nor a name the address it resolves to.
      {"10.0.0.0/8", "ten.example", 80, false},
      {"localhost", "127.0.0.1", 80, false},
      {"::1", "::1", 443, true},
      {"::1/128", "::1", 443, true},
      {"::1/128", "::2", 443, false},
      {"fd00::/8", "FD12::34", 443, true},
      {"fd00::/8", "10.0.0.1", 443, false},
      {"10.0.0.0/8", "fd00::1", 443, false},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:8443", "::1", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.no_proxy + "\" " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host, c.port), c.bypassed);
  }
}

struct ChoiceCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::string url;
  std::optional<std::string> variable;  // the one that named the proxy; none: no proxy
};

TEST(HttpProxy, ChoosesByTheSchemeAndLowerCaseFirst) {
  const std::vector<ChoiceCase> cases = {
      {"https takes https_proxy", {{"https_proxy", "p:1"}, {"http_proxy", "p:2"}}, "https://h/", "https_proxy"},
      {"http takes http_proxy", {{"https_proxy", "p:1"}, {"http_proxy", "p:2"}}, "http://h/", "http_proxy"},
      {"upper case alone", {{"HTTPS_PROXY", "p:1"}}, "https://h/", "HTTPS_PROXY"},
      {"lower case wins", {{"HTTPS_PROXY", "p:1"}, {"https_proxy", "p:2"}}, "https://h/", "https_proxy"},
      {"empty is unset", {{"HTTPS_PROXY", "p:1"}, {"https_proxy", ""}}, "https://h/", "HTTPS_PROXY"},
      {"none for the scheme", {{"http_proxy", "p:2"}}, "https://h/", std::nullopt},
      {"exempt by no_proxy", {{"https_proxy", "p:1"}, {"NO_PROXY", "h"}}, "https://h/", std::nullopt},
      {"lower-case no_proxy wins", {{"https_proxy", "p:1"}, {"NO_PROXY", "h"}, {"no_proxy", "x"}}, "https://h/",
       "https_proxy"},
      {"no_proxy with the default port", {{"http_proxy", "p:1"}, {"no_proxy", "h:80"}}, "http://h/", std::nullopt},
      {"loopback is not exempt by itself", {{"http_proxy", "p:1"}}, "http://127.0.0.1:8080/", "http_proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment environment = [&c](const char* name) -> std::optional<std::string> {
      auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    // The variables as a caller hands them over choose the same way.
    HttpSettings settings;
    settings.proxy_variables.insert(c.variables.begin(), c.variables.end());
    for (auto chosen : {choose_proxy(*parse_url(c.url), environment), choose_proxy(*parse_url(c.url), settings)}) {
      ASSERT_TRUE(chosen.has_value());
      ASSERT_EQ(chosen->has_value(), c.variable.has_value());
      if (*chosen) {
        EXPECT_EQ((*chosen)->variable, *c.variable);
      }
    }
  }
  // A setting that does not parse fails the request, naming the variable and not its value.
  auto refused = choose_proxy(*parse_url("https://h/"), [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTPS_PROXY") return "https://ann:s3cret@p:1";
    return std::nullopt;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("HTTPS_PROXY"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tethra::http
