// A failure whose sentence names no cause gets one more line when a person reads standard error at
// a terminal: the cause, and the doctor. Run under a pseudo-terminal; without one, standard error
// stays the one line it always was.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;
using namespace std::chrono_literals;

constexpr const char* udid = "00008110-001C195E3A01801E";

bool root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device"

// Runs argv with standard error on a pseudo-terminal (standard output on a pipe) and returns what
// the terminal showed, its carriage returns dropped.
ProgramOutput run_on_terminal(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  auto envs = sim_e2e::detail::environment(env);
  auto env_ptrs = sim_e2e::detail::pointers(envs);
  auto arg_ptrs = sim_e2e::detail::pointers(argv);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(slave);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // A terminal whose last writer is gone answers EIO instead of the end of the file.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  result.status = sim_e2e::detail::wait_status(pid);
  std::erase(result.err, '\r');
  return result;
}

struct Case {
  const char* name;
  Json phone;                              // the phone's scenario keys
  bool servers = false;                    // the web servers beside the phone
  std::map<std::string, std::string> env;  // with "{ddi_url_https}" and the like filled in
  std::string sentence;                    // the failure's one line
  std::string cause;                       // the start of the line that follows at a terminal
};

std::string scenario(const Json& phone) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}};
  p.update(phone);
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, p}}}}
      .dump();
}

TEST(TerminalHints, AFailureWithoutACauseNamesItAndTheDoctorOnATerminalOnly) {
  REQUIRE_ROOT();
  const std::string doctor = "Run trovia-cli doctor " + std::string(udid) + " to check every step.";
  const std::vector<Case> cases = {
      {"no daemon", Json::object(), false, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd"}},
       "device socket io failed",
       "No usbmuxd daemon answers at UNIX:/nonexistent/usbmuxd (No such file or directory); USBMUXD_SOCKET_ADDRESS "
       "names another as UNIX:/path or host:port."},
      {"a daemon address of no known form", Json::object(), false, {{"USBMUXD_SOCKET_ADDRESS", "usbmuxd"}}, "",
       "USBMUXD_SOCKET_ADDRESS is neither UNIX:/path nor host:port: "},
      {"a name that does not resolve", {{"developer_tools", false}}, false,
       {{"TROVIA_DDI_URL", "http://trovia-test.invalid/ddi"}}, "device socket io failed",
       "The name trovia-test.invalid does not resolve ("},
      {"a certificate that no root vouches for", {{"developer_tools", false}}, true,
       {{"TROVIA_DDI_URL", "{ddi_url_https}"}}, "device socket io failed", "The certificate of 127.0.0.1 is not trusted ("},
      {"no proxy at the address", {{"developer_tools", false}}, true,
       {{"TROVIA_DDI_URL", "{ddi_url_https}"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}}, "device socket io failed",
       "No proxy answers at 127.0.0.1:1 (Connection refused); HTTPS_PROXY names it."},
      {"a phone never paired with this computer", {{"pair_record", "missing"}}, false, {}, "",
       "The daemon holds no usable pairing record for " + std::string(udid) +
           ": this iPhone was never paired with this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario(c.phone), {.servers = c.servers});
    std::map<std::string, std::string> env = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
                                              {"HOME", sim.dir().string()},
                                              {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()}};
    for (auto [name, value] : c.env) {
      if (value.starts_with("{")) value = sim.servers()[value.substr(1, value.size() - 2)];
      env[name] = value;
    }
    const std::vector<std::string> argv = {TROVIA_CLI_PATH, "set", udid, "1", "2"};

    const auto piped = sim_e2e::run_program(argv, env);
    EXPECT_EQ(piped.status, 1);
    ASSERT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
    if (!c.sentence.empty()) {
      EXPECT_EQ(piped.err, c.sentence + "\n");
    }

    const auto shown = run_on_terminal(argv, env);
    EXPECT_EQ(shown.status, 1);
    // Standard output differs only in the log lines' time stamps.
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), std::count(piped.out.begin(), piped.out.end(), '\n'));
    // The failure's line as without a terminal, then the cause and the doctor.
    const auto at = shown.err.rfind(piped.err);
    ASSERT_NE(at, std::string::npos) << shown.err;
    const std::string hint = shown.err.substr(at + piped.err.size());
    EXPECT_TRUE(hint.starts_with(c.cause)) << hint;
    EXPECT_TRUE(hint.ends_with(doctor + "\n")) << hint;
    EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
  }
}

// The sentences that already say what to do get no second line, terminal or not.
TEST(TerminalHints, ASentenceThatSaysWhatToDoStandsAlone) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"pair_record", "foreign"}}));
  const std::map<std::string, std::string> env = {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
                                                  {"HOME", sim.dir().string()}};
  const auto shown = run_on_terminal({TROVIA_CLI_PATH, "set", udid, "1", "2"}, env);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.\n");
}

// The error log has the causes at the error level whatever the terminal: a name that does not
// resolve and a certificate that is not trusted.
TEST(TerminalHints, TheErrorLogKeepsTheCauseOfANameOrACertificate) {
  REQUIRE_ROOT();
  struct LogCase {
    const char* name;
    std::string ddi;
    std::string logged;
  };
  const std::vector<LogCase> cases = {
      {"name", "http://trovia-test.invalid/ddi", "The name trovia-test.invalid does not resolve"},
      {"certificate", "{ddi_url_https}", "The certificate of 127.0.0.1 is not trusted ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(scenario({{"developer_tools", false}}), {.servers = true});
    const std::string ddi = c.ddi.starts_with("{") ? sim.servers()["ddi_url_https"].get<std::string>() : c.ddi;
    const auto run = sim.cli({"set", udid, "1", "2"}, {{"TROVIA_DDI_URL", ddi}, {"NO_COLOR", "1"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "device socket io failed\n");
    EXPECT_NE(run.out.find("error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.logged), std::string::npos) << run.out;
  }
}

// Standard output, standard error and the hint of a run without a terminal and of one at a terminal.
struct Shown {
  ProgramOutput piped;
  ProgramOutput shown;
  std::string hint;  // what the terminal showed after the piped run's standard error
};

Shown run_both_ways(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Shown s{sim_e2e::run_program(argv, env), run_on_terminal(argv, env), {}};
  // The terminal's carriage returns are dropped, the piped text's too (a server's page has some).
  std::string line = s.piped.err;
  std::erase(line, '\r');
  const auto at = s.shown.err.rfind(line);
  if (at != std::string::npos) s.hint = s.shown.err.substr(at + line.size());
  return s;
}

std::map<std::string, std::string> client_env(const PhoneSim& sim, const std::string& ddi = "ddi_url") {
  auto env = sim.developer_env(ddi);
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.socket_path();
  env["HOME"] = sim.dir().string();
  env["XDG_CONFIG_HOME"] = (sim.dir() / ".config").string();
  env["NO_COLOR"] = "1";
  return env;
}

// A phone newer than the cached image, after the download location had nothing newer or said
// nothing: the line stays the one it always was; at a terminal the hint names the phone's board
// and chip, and the two ways out, with the cache folder.
TEST(TerminalHints, APhoneThatTheCachedImageLacksIsNamedByBoardAndChip) {
  REQUIRE_ROOT();
  const Json newer_phone = {{"developer_tools", false},
                            {"personalization_identifiers",
                             {{"BoardId", 12}, {"ChipID", 0x8160}, {"CertificateSecurityMode", true},
                              {"EffectiveProductionMode", true}, {"EffectiveSecurityMode", true},
                              {"SecurityDomain", 1}, {"Ap,SikaFuse", 0}}}};
  for (const char* address : {"ddi_url", "ddi_url_silent"}) {
    SCOPED_TRACE(address);
    PhoneSim sim(scenario(newer_phone), {.servers = true});
    const std::vector<std::string> argv = {TROVIA_CLI_PATH, "set", udid, "1", "2"};
    // The first run brings the files into the cache.
    EXPECT_EQ(sim_e2e::run_program(argv, client_env(sim)).err, "bad build manifest\n");

    const auto run = run_both_ways(argv, client_env(sim, address));
    EXPECT_EQ(run.piped.status, 1);
    EXPECT_EQ(run.piped.err, "bad build manifest\n");
    EXPECT_EQ(run.shown.status, 1);
    const std::string folder = sim_e2e::cache_under(sim.dir() / ".config").string();
    EXPECT_EQ(run.hint, "The cached developer disk image does not cover this iPhone (board 0x0C, chip 0x8160). Set "
                        "TROVIA_DDI_URL to the location of a newer image, or copy newer Image.dmg, "
                        "Image.dmg.trustcache, BuildManifest.plist into " + folder + ". Run trovia-cli doctor " +
                        std::string(udid) + " to check every step.\n")
        << run.shown.err;
    EXPECT_NE(run.piped.out.find("error trovia::core: the cached developer disk image does not cover this iPhone"),
              std::string::npos)
        << run.piped.out;
  }
}

// A signing server that refuses: what it said goes to the error log at any terminal and into the
// hint at one, while the line stays the one it always was.
TEST(TerminalHints, ASigningServersRefusalIsTheCause) {
  REQUIRE_ROOT();
  struct RefusalCase {
    const char* name;
    Json tss;
    std::string sentence;  // the start of the failure's text, as it always was
    std::string cause;
  };
  const std::string refusal = "This device isn't eligible for the requested build.";
  const std::vector<RefusalCase> cases = {
      {"a refusal in the server's form", {{"status", 94}, {"message", refusal}},
       "unexpected response from device: TSS server responded with non-success status (STATUS=94&MESSAGE=" + refusal +
           ")\n",
       "the signing server refused: status 94, " + refusal},
      {"an error page of the server's front", {{"html_error", 503}},
       "unexpected response from device: TSS server responded with non-success status (<html>",
       "the signing server refused: HTTP 503, 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json phone = {{"name", "Ada"}, {"developer_mode", true}, {"developer_tools", false}};
    PhoneSim sim(Json{{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
                      {"phones", {{udid, phone}}},
                      {"tss", c.tss}}
                     .dump(),
                 {.servers = true});
    const auto run = run_both_ways({TROVIA_CLI_PATH, "set", udid, "1", "2"}, client_env(sim));
    EXPECT_EQ(run.piped.status, 1);
    EXPECT_TRUE(run.piped.err.starts_with(c.sentence)) << run.piped.err;
    EXPECT_NE(run.piped.out.find("error tethra::tss: " + c.cause + "\n"), std::string::npos) << run.piped.out;
    EXPECT_EQ(run.shown.status, 1);
    std::string expected = c.cause;
    expected[0] = 'T';
    expected += expected.ends_with(".") ? " " : ". ";
    EXPECT_EQ(run.hint, expected + "Run trovia-cli doctor " + std::string(udid) + " to check every step.\n")
        << run.shown.err;
  }
}

// The line under way names its step, and it is cleared before any other text: the sentence that
// follows starts on a clean line.
TEST(TerminalHints, TheProgressLineNamesEachStepAndMakesWayForTheSentence) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"developer_tools", false}}), {.servers = true});
  auto env = sim.developer_env();
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.socket_path();
  env["HOME"] = sim.dir().string();
  const auto shown = run_on_terminal({TROVIA_CLI_PATH, "set", udid, "1", "2"}, env);
  EXPECT_EQ(shown.status, 0) << shown.err;
  for (const char* step : {"\x1b[KDownloading Image.dmg: ", "\x1b[KDownloading BuildManifest.plist: ",
                           "\x1b[KAsking for the image's ticket", "\x1b[KUploading the image: ",
                           "\x1b[KMounting the image"}) {
    EXPECT_NE(shown.err.find(step), std::string::npos) << step << " in " << shown.err;
  }
  // Each drawing ends by clearing what a longer one left; the clear of the line follows it.
  EXPECT_TRUE(shown.err.ends_with("Mounting the image\x1b[K\x1b[KLoaded the developer tools on the iPhone.\n"))
      << shown.err;
}

// A download that the time limit abandons leaves its line drawn; the limit's sentence clears it.
TEST(TerminalHintsSlow, TheSentenceAtTheTimeLimitStartsOnACleanLine) {
  REQUIRE_ROOT();
  PhoneSim sim(scenario({{"developer_tools", false}}), {.servers = true});
  auto env = sim.developer_env("ddi_url_stall");
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.socket_path();
  env["HOME"] = sim.dir().string();
  const auto shown = run_on_terminal({TROVIA_CLI_PATH, "set", udid, "1", "2"}, env);
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.err.find("Downloading Image.dmg: "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\x1b[K\x1b[KThe iPhone stopped answering."), std::string::npos) << shown.err;
}

}  // namespace
