#pragma once
// Runs the real trovia-cli against a simulated phone started for one test: the simulator gets a
// scenario in a fresh temporary folder and records every request it receives, so a test asserts
// on what the user sees and on what went over the wire.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/testkit/developer_fixtures.hpp"

extern char** environ;

namespace sim_e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct ProgramOutput {
  int status = -1;  // exit status; -1 when the program was killed or did not end in time
  std::string out;
  std::string err;
};

namespace detail {

// Variables that would make a run depend on the caller's shell.
inline bool inherited(const std::string& entry) {
  // A proxy would be used for the simulated servers too: loopback addresses are not exempt by themselves.
  for (const char* name : {"SPDLOG_LEVEL=", "USBMUXD_SOCKET_ADDRESS=", "NO_COLOR=", "http_proxy=", "HTTP_PROXY=",
                           "https_proxy=", "HTTPS_PROXY=", "no_proxy=", "NO_PROXY="}) {
    if (entry.starts_with(name)) return false;
  }
  return true;
}

inline std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (inherited(entry) && !extra.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts argv with its standard output (and standard error, unless err_file is given) on pipes,
// and standard input read from in_file.
inline Spawned spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                     const std::string& err_file = {}, const std::string& in_file = "/dev/null") {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (err_file.empty() && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (err_file.empty()) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto envs = environment(env);
  auto env_ptrs = pointers(envs);
  auto arg_ptrs = pointers(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return {pid, out[0], err[0]};
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// Runs a program to its end, or kills it when it outlives the limit.
inline ProgramOutput run_program(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                 std::chrono::seconds limit = 150s, const std::string& in_file = "/dev/null") {
  detail::Spawned child = detail::spawn(std::move(argv), env, {}, in_file);
  ProgramOutput result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(child.pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = detail::wait_status(child.pid);
  result.status = killed ? -1 : status;
  return result;
}

inline std::filesystem::path developer_fixtures() { return testkit::developer_fixtures(TROVIA_SOURCE_DIR); }

struct SimOptions {
  // The servers beside the phone: the developer files on nginx and the signing server.
  bool servers = false;
};

// One simulated phone daemon, alive for the lifetime of the object.
class PhoneSim {
 public:
  explicit PhoneSim(const std::string& scenario, SimOptions options = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovia-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Reject a scenario with a typo here rather than as a puzzling simulator failure.
    std::ofstream(dir_ / "scenario.json") << Json::parse(scenario).dump(2);
    // One pairing for every test: RSA key generation dominates a simulator's start.
    auto identity = std::filesystem::path(PHONE_SIM_PATH).parent_path() / "e2e-identity.json";
    std::vector<std::string> argv = {PHONE_SIM_PATH, "--socket", socket_path(), "--scenario",
                                     (dir_ / "scenario.json").string(), "--record", record_path(), "--secrets",
                                     (dir_ / "secrets.json").string(), "--identity", identity.string(),
                                     "--control", control_path(), "--verbose"};
    if (options.servers) {
      std::filesystem::create_directory(dir_ / "servers");
      argv.insert(argv.end(), {"--work", (dir_ / "servers").string(), "--developer-files",
                               developer_fixtures().string()});
    }
    detail::Spawned sim = detail::spawn(std::move(argv), {}, (dir_ / "sim.log").string());
    pid_ = sim.pid;
    sim_stdout_ = sim.out;
    wait_until_ready();
  }

  ~PhoneSim() {
    ::kill(pid_, SIGTERM);
    detail::wait_status(pid_);
    ::close(sim_stdout_);
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- phone-sim log (" << dir_ << ")\n" << read(dir_ / "sim.log") << "--- record\n"
                << read(record_path());
    }
    if (!std::getenv("TROVIA_E2E_KEEP")) std::filesystem::remove_all(dir_);
  }

  PhoneSim(const PhoneSim&) = delete;
  PhoneSim& operator=(const PhoneSim&) = delete;

  std::string socket_path() const { return (dir_ / "usbmuxd").string(); }
  std::string control_path() const { return (dir_ / "control").string(); }

  // One command on the simulator's control channel, and its answer; the change is made when the
  // answer comes (README.md of phone-sim). Throws when the simulator refuses it.
  Json control(const Json& command) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = control_path();
    std::copy(path.begin(), path.end(), address.sun_path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot reach the simulator's control channel");
    }
    const std::string line = command.dump() + "\n";
    std::string said;
    bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    pollfd ready{fd, POLLIN, 0};
    while (sent && said.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
      char buffer[512];
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    Json answer = Json::parse(said, nullptr, false);
    if (!answer.is_object() || !answer.value("ok", false)) {
      throw std::runtime_error("the simulator refused " + command.dump() + ": " + said);
    }
    return answer;
  }
  // The phone unplugged: out of the device list, listeners told, its connections through the
  // daemon (lockdown, services, the tunnel) shut down.
  Json detach(const std::string& udid) const { return control({{"detach", udid}}); }
  // Plugged in again, under new device numbers unless keep_ids.
  Json attach(const std::string& udid, bool keep_ids = false) const {
    return control({{"attach", udid}, {"keep_ids", keep_ids}});
  }
  // The phone's connections through the daemon shut down, the phone still listed.
  Json reset(const std::string& udid) const { return control({{"reset", udid}}); }

  // trovia-cli with these arguments, talking to this simulator, its standard input read from in_file.
  ProgramOutput cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string& in_file = "/dev/null") const {
    args.insert(args.begin(), TROVIA_CLI_PATH);
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + socket_path();
    // The client's cache lives under the configuration folder: a test's own, unless it names one.
    env.try_emplace("HOME", dir_.string());
    env.try_emplace("XDG_CONFIG_HOME", (dir_ / ".config").string());
    return run_program(std::move(args), env, 150s, in_file);
  }

  // Every recorded line, in the order the simulator received the requests.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::string text = read(record_path());
    // A test that polls while the phone still runs can catch a line half written: it is not a
    // record yet, and the next reading has it whole.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  // The recorded requests of one channel ("usbmuxd", "lockdown", "service"), events left out.
  std::vector<Json> requests(const std::string& channel) const {
    std::vector<Json> out;
    for (auto& r : records()) {
      if (r["channel"] == channel && r.contains("request")) out.push_back(r);
    }
    return out;
  }

  // How many requests of a channel have this field value ("MessageType", "ReadPairRecord").
  int count(const std::string& channel, const std::string& key, const Json& value) const {
    int n = 0;
    for (auto& r : requests(channel)) {
      if (r["request"].contains(key) && r["request"][key] == value) ++n;
    }
    return n;
  }

  // The keys and pairing records the simulator handed out.
  Json secrets() const { return Json::parse(read(dir_ / "secrets.json")); }

  // What the servers beside the phone published: "ddi_url", "ddi_url_https", "ddi_url_redirect",
  // "ddi_url_to_https", "ddi_url_chunked", "ddi_url_cut", "tss_url", "tss_url_https", "ca_file", "image_sha384", "image_size",
  // "access_log" (README.md of phone-sim).
  Json servers() const { return Json::parse(read(dir_ / "servers" / "servers.json")); }

  // The variables that point the client at those servers, the developer files and the signing
  // server taken from the published addresses named by ddi and tss.
  std::map<std::string, std::string> developer_env(const std::string& ddi = "ddi_url",
                                                   const std::string& tss = "tss_url") const {
    Json s = servers();
    return {{"TROVIA_DDI_URL", s[ddi]}, {"TROVIA_TSS_URL", s[tss]}, {"TROVIA_EXTRA_ROOTS", s["ca_file"]}};
  }

  // Every request that the web server answered, in order: {"method", "uri", "status", "scheme",
  // "bytes", "transfer_encoding", "user_agent"}.
  std::vector<Json> downloads() const {
    std::vector<Json> out;
    std::istringstream lines(read(servers()["access_log"].get<std::string>()));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  // The recorded events of one kind ("upload", "mount", "tls"), in order.
  std::vector<Json> events(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : records()) {
      if (r.value("event", "") == event) out.push_back(r);
    }
    return out;
  }

  // The events of one kind once at least `n` are recorded, or what there is after `limit`. A
  // client that only sends can exit before the simulator has read its last message.
  std::vector<Json> events_once(const std::string& event, std::size_t n,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto out = events(event);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = events(event);
    }
    return out;
  }

  // The folder of this simulator's files, for a test's own scratch files.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string record_path() const { return (dir_ / "record.jsonl").string(); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void wait_until_ready() {
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (said.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{sim_stdout_, POLLIN, 0};
      if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[64];
      ssize_t got = ::read(sim_stdout_, buffer, sizeof buffer);
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
    }
    if (said.find("ready\n") == std::string::npos) {
      ::kill(pid_, SIGKILL);
      detail::wait_status(pid_);
      throw std::runtime_error("phone-sim did not start: " + read(dir_ / "sim.log"));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int sim_stdout_ = -1;
};

// The client's developer-file cache under a configuration folder, and the sorted names in it.
inline std::filesystem::path cache_under(const std::filesystem::path& config) {
  return config / "trovia" / "DeveloperDiskImage";
}

inline std::vector<std::string> cached_names(const std::filesystem::path& config) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cache_under(config), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sim_e2e
