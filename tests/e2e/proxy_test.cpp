// The client behind a web proxy: tinyproxy between trovia-cli and the simulated phone's servers.
// Its log shows what it was asked: CONNECT for https, the whole URL for plain http.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tools/testkit/loopback.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* udid = "00008110-001C195E3A01801E";
const std::string loaded = "Loaded the developer tools on the iPhone.\n";
const std::string socket_failed = "device socket io failed\n";

std::string scenario() {
  Json phone = {{"name", "Ada"}, {"developer_mode", true}, {"developer_tools", false}};
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}}}}, {"phones", {{udid, phone}}}}.dump();
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.find(':', url.find("://") + 3);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

struct ProxyRules {
  std::vector<std::uint16_t> connect_ports;  // the ports CONNECT may reach
  bool password = false;                     // asks for trovia / pass
};

// tinyproxy in the foreground with a configuration of its own, stopped with the object.
class Tinyproxy {
 public:
  Tinyproxy(const fs::path& dir, const ProxyRules& rules) : log_(dir / "tinyproxy.log") {
    for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
      port_ = testkit::free_loopback_port();
      std::ofstream config(dir / "tinyproxy.conf");
      config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\n"
             << "LogFile \"" << log_.string() << "\"\nLogLevel Info\nDisableViaHeader Yes\n";
      for (auto port : rules.connect_ports) config << "ConnectPort " << port << "\n";
      if (rules.password) config << "BasicAuth trovia pass\n";
      config.close();
      auto child = sim_e2e::detail::spawn({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, {},
                                          (dir / "tinyproxy.err").string());
      // Held open, never read: it writes its lines to its log file, and a closed pipe would kill it.
      out_ = child.out;
      pid_ = child.pid;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!testkit::loopback_accepts(port_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      if (!testkit::loopback_accepts(port_)) stop();
    }
    if (!ready()) throw std::runtime_error("tinyproxy would not start (scripts/bootstrap --test installs it)");
  }
  ~Tinyproxy() { stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests it received, as its log names them: "CONNECT host:port", "GET http://...".
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    const std::string marker = "]: Request (file descriptor ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string request = line.substr(line.find("): ", at) + 3);
      out.push_back(request.substr(0, request.rfind(" HTTP/1.1")));
    }
    return out;
  }

 private:
  bool ready() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    sim_e2e::detail::wait_status(pid_);
    ::close(out_);
    pid_ = -1;
  }

  fs::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Every proxy variable, unset unless a case sets it: the caller's shell must not choose.
std::map<std::string, std::string> proxy_env(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    env[name] = "";
  }
  for (const auto& [name, value] : set) env[name] = value;
  return env;
}

// The value with "{proxy}" replaced by the proxy's address.
std::string filled(std::string value, const std::string& proxy) {
  if (auto at = value.find("{proxy}"); at != std::string::npos) value.replace(at, 7, proxy);
  return value;
}

TEST(Proxy, LoadsTheDeveloperToolsThroughIt) {
  struct Case {
    const char* name;
    std::string ddi;  // the published address of the developer files
    std::map<std::string, std::string> variables;
    bool password = false;
    bool through_proxy = true;
    std::size_t downloads = 3;  // requests the web server answered, the ticket's among them over https
    const char* tss = "tss_url";  // the published address of the signing server
  };
  const std::vector<Case> cases = {
      {"plain http", "ddi_url", {{"HTTP_PROXY", "http://{proxy}"}}},
      // Each hop chooses its proxy: the http one, then the https one after the redirect.
      {"a redirect from http to https", "ddi_url_to_https",
       {{"HTTP_PROXY", "http://{proxy}"}, {"HTTPS_PROXY", "http://{proxy}"}}, false, true, 6},
      {"https through a tunnel", "ddi_url_https", {{"https_proxy", "{proxy}"}, {"http_proxy", "http://{proxy}/"}}},
      {"the ticket too over https", "ddi_url_https", {{"https_proxy", "{proxy}"}}, false, true, 4, "tss_url_https"},
      // p%61ss is "pass", percent-encoded.
      {"a proxy asking for a password",
       "ddi_url_https",
       {{"HTTPS_PROXY", "http://trovia:p%61ss@{proxy}"}, {"HTTP_PROXY", "http://trovia:p%61ss@{proxy}"}},
       true, true, 4, "tss_url_https"},
      {"hosts exempt by NO_PROXY",
       "ddi_url_https",
       {{"HTTPS_PROXY", "http://{proxy}"}, {"HTTP_PROXY", "http://{proxy}"}, {"NO_PROXY", "example.com, 127.0.0.0/8"}},
       false,
       false,
       4,
       "tss_url_https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(), {.servers = true});
    const Json servers = sim.servers();
    const std::string ddi = servers[c.ddi];
    const std::string tss = servers[c.tss];
    const std::string https = servers["ddi_url_https"];
    const std::string https_server = https.substr(8, https.find('/', 8) - 8);
    Tinyproxy proxy(sim.dir(), {.connect_ports = {port_of(https)}, .password = c.password});
    auto env = sim.developer_env(c.ddi, c.tss);
    for (const auto& [name, value] : proxy_env(c.variables)) env[name] = filled(value, proxy.address());

    auto run = sim.cli({"set", udid, "1", "2"}, env);
    EXPECT_EQ(run.err, loaded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sim.downloads().size(), c.downloads);
    const auto tickets = sim.requests("tss");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0]["ticket"], true) << tickets[0]["problems"].dump();

    std::vector<std::string> expected;
    if (c.through_proxy) {
      // https: the proxy learns the server's address and nothing of what is said to it.
      for (const char* file : {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}) {
        if (ddi.starts_with("http:")) expected.push_back("GET " + ddi + "/" + file);
        if (ddi.starts_with("https:") || c.ddi == "ddi_url_to_https") expected.push_back("CONNECT " + https_server);
      }
      expected.push_back(tss.starts_with("https:") ? "CONNECT " + https_server : "POST " + tss);
    }
    auto seen = proxy.requests();
    std::ranges::sort(expected);
    std::ranges::sort(seen);
    EXPECT_EQ(seen, expected);
  }
}

// Each failure is one sentence, the one the tool gives without a proxy for a server it cannot reach
// or that refuses the download; the error log has the cause, the proxy's or the certificate's.
TEST(Proxy, AFailureOnTheWayGivesOneSentenceAndItsCause) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    ProxyRules rules;
    bool extra_roots = true;
    std::string cause;  // with "{proxy}" and "{server}" filled in
    std::string ddi = "ddi_url_https";
    std::string err = socket_failed;
  };
  const std::vector<Case> cases = {
      {"no proxy at the address", {{"HTTPS_PROXY", "http://127.0.0.1:1"}}, {}, true,
       "No proxy answers at 127.0.0.1:1 (Connection refused); HTTPS_PROXY names it"},
      {"a proxy refusing the server's port", {{"HTTPS_PROXY", "http://{proxy}"}}, {.connect_ports = {1}}, true,
       "The proxy at {proxy} refused the tunnel to {server}: HTTP 403"},
      {"a proxy wanting a password", {{"HTTPS_PROXY", "http://{proxy}"}}, {.connect_ports = {}, .password = true}, true,
       "The proxy at {proxy} refused the tunnel to {server}: HTTP 407 (it wants a user name and password"},
      // tinyproxy answers 401 here.
      {"a wrong password", {{"HTTPS_PROXY", "http://trovia:guess@{proxy}"}}, {.connect_ports = {}, .password = true}, true,
       "The proxy at {proxy} refused the tunnel to {server}: HTTP 401 (it does not accept the user name and password "
       "in HTTPS_PROXY)"},
      // Plain http has no tunnel: the proxy's answer is the download's.
      {"a proxy wanting a password for plain http", {{"HTTP_PROXY", "http://{proxy}"}},
       {.connect_ports = {}, .password = true}, true, "The proxy at {proxy} wants a user name and password", "ddi_url",
       "Couldn't download Apple's developer files (Image.dmg: HTTP 407). Check the internet connection.\n"},
      // The tunnel does not vouch for the server: its certificate is checked as without a proxy.
      {"a server certificate no root vouches for", {{"HTTPS_PROXY", "http://{proxy}"}}, {}, false,
       "The certificate of 127.0.0.1 is not trusted ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(), {.servers = true});
    const std::string ddi = sim.servers()["ddi_url_https"];
    const std::string server = ddi.substr(8, ddi.find('/', 8) - 8);
    Tinyproxy proxy(sim.dir(), c.rules);
    auto env = sim.developer_env(c.ddi);
    if (!c.extra_roots) env.erase("TROVIA_EXTRA_ROOTS");
    env["NO_COLOR"] = "1";
    for (const auto& [name, value] : proxy_env(c.variables)) env[name] = filled(value, proxy.address());

    auto run = sim.cli({"set", udid, "1", "2"}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    std::string cause = filled(c.cause, proxy.address());
    if (auto at = cause.find("{server}"); at != std::string::npos) cause.replace(at, 8, server);
    // The cause on a line of the error log at the error level.
    const auto at = run.out.find(cause);
    ASSERT_NE(at, std::string::npos) << run.out;
    const auto line_start = run.out.rfind('\n', at) + 1;
    EXPECT_NE(run.out.substr(line_start, at - line_start).find("error"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("guess"), std::string::npos) << run.out;
    EXPECT_EQ(sim.downloads().size(), 0u);
  }
}

}  // namespace
