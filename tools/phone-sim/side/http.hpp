#pragma once
// The few pieces of HTTP/1.1 that the servers beside the phone need, over plain sockets: a
// listener on a loopback port, one request read whole, one response written whole. Each server
// answers one request per connection and closes it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace phone_sim::side {

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header of this name, compared without regard to case as HTTP wants.
  std::optional<std::string> header(std::string_view name) const;
};

// What went wrong with a request that could not be read, or the request.
struct ReadResult {
  std::optional<Request> request;
  std::string failure;
};

// A listening socket on 127.0.0.1 with a port of the kernel's choosing.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
Listener listen_loopback();

ReadResult read_request(int fd, std::size_t max_body);
bool write_all(int fd, std::string_view bytes);

// Accepts connections on listener for the simulator's life, one thread per connection; the
// handler owns nothing of the socket, which is closed when it returns.
void serve_forever(Listener listener, std::function<void(int fd)> handler);

}  // namespace phone_sim::side
