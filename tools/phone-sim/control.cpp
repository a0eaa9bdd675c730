// The control channel: a test unplugs a phone, plugs it back in or makes it drop its connections
// while the simulator runs. One JSON object a line in, one JSON answer a line out, sent once the
// change is made (the device list changed, the listeners' messages queued, the connections shut
// down), so that a test that has the answer can count on the change.
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim.hpp"

namespace phone_sim {

namespace {

Json answer_of(const Attachments::Change& change) {
  if (!change.error.empty()) return {{"ok", false}, {"error", change.error}};
  return {{"ok", true}, {"device_ids", change.device_ids}, {"connections_cut", change.connections_cut}};
}

Json carry_out(Sim& sim, const std::string& line) {
  Json command = Json::parse(line, nullptr, false);
  if (!command.is_object()) return {{"ok", false}, {"error", "not a JSON object"}};
  sim.recorder->write({{"channel", "control"}, {"command", command}});
  sim.log("control <- " + command.dump());
  auto udid_of = [&](const char* key) -> std::string {
    return command[key].is_string() ? command[key].get<std::string>() : std::string();
  };
  if (command.contains("detach")) return answer_of(sim.attachments.detach(udid_of("detach")));
  if (command.contains("attach")) {
    return answer_of(sim.attachments.attach(udid_of("attach"), command.value("keep_ids", false)));
  }
  if (command.contains("reset")) return answer_of(sim.attachments.reset(udid_of("reset")));
  return {{"ok", false}, {"error", "unknown command"}};
}

void serve_controller(Sim& sim, int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string reply = carry_out(sim, pending.substr(0, end)).dump() + "\n";
      pending.erase(0, end + 1);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

}  // namespace

void start_control(Sim& sim, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  std::thread([&sim, listener] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_controller, std::ref(sim), client).detach();
    }
  }).detach();
}

}  // namespace phone_sim
