// phone-sim: the simulated phone and its usbmuxd daemon.
//
//   phone-sim --socket PATH [--scenario FILE] [--record FILE] [--secrets FILE] [--identity FILE]
//             [--work DIR [--developer-files DIR]] [--control PATH] [--verbose]
//
// Listens on the Unix socket PATH, prints "ready" on standard output once it accepts
// connections, and runs until it is killed. --record appends one JSON line per request received;
// --secrets writes the keys and pairing records (for leak tests); --identity keeps the generated
// pairing in a file and reuses it on later starts; --work DIR starts the servers beside the phone
// (web server, signing server), which keep their files in DIR and write their addresses to
// DIR/servers.json, serving the developer files of --developer-files; --control PATH takes
// commands that unplug and plug in phones on a Unix socket; --verbose logs requests on standard
// error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "network_services.hpp"
#include "sim.hpp"

namespace {

const char* socket_path = nullptr;
const char* control_path = nullptr;

void stop(int) {
  if (socket_path) ::unlink(socket_path);
  if (control_path) ::unlink(control_path);
  phone_sim::end_children();
  ::_exit(0);
}

struct Options {
  std::string socket, scenario, record, secrets, identity, work, developer_files, control;
  bool verbose = false;
};

[[noreturn]] void usage() {
  std::cerr << "usage: phone-sim --socket PATH [--scenario FILE] [--record FILE] [--secrets FILE] [--identity FILE]\n"
               "                 [--work DIR [--developer-files DIR]] [--control PATH] [--verbose]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--socket") o.socket = next();
    else if (arg == "--scenario") o.scenario = next();
    else if (arg == "--record") o.record = next();
    else if (arg == "--secrets") o.secrets = next();
    else if (arg == "--identity") o.identity = next();
    else if (arg == "--work") o.work = next();
    else if (arg == "--developer-files") o.developer_files = next();
    else if (arg == "--control") o.control = next();
    else if (arg == "--verbose") o.verbose = true;
    else usage();
  }
  if (o.socket.empty()) usage();
  return o;
}

phone_sim::Json read_json(const std::string& path) {
  if (path.empty()) return phone_sim::Json::object();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return phone_sim::Json::parse(in);
}

// The key material, for tests that check that none of it leaks into the client's output.
void write_secrets(const phone_sim::Sim& sim, const std::string& path) {
  using namespace phone_sim;
  Json records = Json::object();
  for (const auto& [udid, phone] : sim.scenario.phones) {
    records[udid] = base64_encode(pair_record(sim.identity, udid, phone.cert_format, sim.identity));
  }
  Json secrets = {{"host_private_key", pem(sim.identity.host_key)},
                  {"root_private_key", pem(sim.identity.root_key)},
                  {"device_private_key", pem(sim.identity.device_key)},
                  {"host_id", sim.identity.host_id},
                  {"escrow_bag", base64_encode(sim.identity.escrow_bag)},
                  {"pair_records", records}};
  std::ofstream(path) << secrets.dump(2) << "\n";
}

int listen_on(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Service threads are detached and refer to the simulator, its phone network and the service
  // registries until the process ends. So none of these is ever destroyed: every way out of the
  // simulator ends the process at once, on a signal or on a failure alike.
  phone_sim::Sim sim;
  try {
    sim.verbose = options.verbose;
    sim.scenario = phone_sim::load_scenario(read_json(options.scenario));
    sim.attachments.start(sim.scenario.devices);
    sim.identity = options.identity.empty() ? phone_sim::make_identity() : phone_sim::cached_identity(options.identity);
    for (const auto& [udid, phone] : sim.scenario.phones) {
      const bool foreign = phone.pair_record == phone_sim::PairRecordKind::Foreign ||
                           phone.pair_record == phone_sim::PairRecordKind::ForeignHost;
      if (foreign && !sim.foreign) {
        sim.foreign = std::make_unique<phone_sim::Identity>(phone_sim::make_identity());
      }
    }
    sim.tls12 = phone_sim::make_server_context(sim.identity, TLS1_2_VERSION);
    sim.tls13 = phone_sim::make_server_context(sim.identity, TLS1_3_VERSION);
    sim.recorder = std::make_unique<phone_sim::Recorder>(options.record);
    if (!options.secrets.empty()) write_secrets(sim, options.secrets);

    sim.work_dir = options.work;
    sim.developer_files = options.developer_files;
    if (!sim.work_dir.empty()) phone_sim::start_side_servers(sim);
    if (!options.control.empty()) {
      phone_sim::start_control(sim, options.control);
      control_path = options.control.c_str();
    }
    int listener = listen_on(options.socket);
    socket_path = options.socket.c_str();
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::cout << "ready" << std::endl;
    for (long connection = 1;; ++connection) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw std::runtime_error(std::string("accept failed: ") + std::strerror(errno));
      }
      std::thread([&sim, connection, client] { phone_sim::serve_daemon_client(sim, connection, client); }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "phone-sim: " << e.what() << std::endl;
    phone_sim::end_children();
    std::_Exit(1);
  }
}
