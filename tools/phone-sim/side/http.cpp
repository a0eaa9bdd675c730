/*
 * Serves plain HTTP on loopback sockets: a caller opens a listener and hands it to the accept
 * loop, which runs its handler on a detached thread for each connection. The handler can then read
 * one request and send raw response bytes on the same descriptor. Reading works on a growing
 * buffer, so bytes received beyond the head are carried over to the body. Parse state is local to
 * each call, so connections share none of it.
 */
#include "side/http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phone_sim::side {

namespace {

// The size test must come first: std::equal takes its length from a alone and would run past a
// shorter b. The casts matter because tolower is undefined for negative char values.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Reads until buffer holds at least want bytes; false when the peer went away first.
bool fill(int fd, std::string& buffer, std::size_t want) {
  // May deliver more than want, since one recv takes up to 16 KiB; the surplus stays in buffer for
  // the caller. If want is already met, the socket isn't touched, so a Content-Length of 0 doesn't
  // block.
  char chunk[16 * 1024];
  while (buffer.size() < want) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// The whole text must be digits of the base: in base 16 "1a" gives 26, while "", "0x1a", "1a " and
// values too large for size_t give nullopt.
std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_text(key, name)) return value;
  }
  return std::nullopt;
}

Listener listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose one; getsockname then reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on the loopback interface");
  }
  return {fd, ntohs(address.sin_port)};
}

ReadResult read_request(int fd, std::size_t max_body) {
  constexpr std::size_t max_head = 64 * 1024;
  std::string buffer;
  std::size_t head_end;
  // Asking for one byte more than is held means "wait for whatever comes next".
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > max_head) return {std::nullopt, "request head too long"};
    if (!fill(fd, buffer, buffer.size() + 1)) return {std::nullopt, buffer.empty() ? "closed" : "incomplete head"};
  }
  Request request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splitting at the first and last space keeps inner spaces in the target; a line with a single
  // space, such as "GET /", is refused.
  std::size_t first = line.find(' '), last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return {std::nullopt, "bad request line"};
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  request.version = line.substr(last + 1);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view field = head.substr(0, line_end);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return {std::nullopt, "bad header line"};
    request.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
  }

  std::string rest = buffer.substr(head_end + 4);
  if (auto encoding = request.header("Transfer-Encoding"); encoding && same_text(*encoding, "chunked")) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = rest.find("\r\n")) == std::string::npos) {
        if (!fill(fd, rest, rest.size() + 1)) return {std::nullopt, "incomplete chunk"};
      }
      std::string_view size_text(rest.data(), size_end);
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = number(size_text, 16);
      // Subtracting what is already stored avoids overflow in the sum: with max_body 10 and 6
      // bytes held, a chunk of 5 is refused.
      if (!size || *size > max_body - std::min(max_body, request.body.size())) return {std::nullopt, "bad chunk size"};
      // For "5\r\nhello\r\n" size_end is 1, so 1 + 2 + 5 + 2 = 10 bytes must be present.
      if (!fill(fd, rest, size_end + 2 + *size + 2)) return {std::nullopt, "incomplete chunk"};
      request.body.append(rest, size_end + 2, *size);
      rest.erase(0, size_end + 2 + *size + 2);
      if (*size == 0) break;  // trailers are not expected from our clients
    }
  } else if (auto length_text = request.header("Content-Length")) {
    auto length = number(*length_text, 10);
    if (!length || *length > max_body) return {std::nullopt, "bad Content-Length"};
    if (!fill(fd, rest, *length)) return {std::nullopt, "incomplete body"};
    request.body = rest.substr(0, *length);
  }
  return {std::move(request), {}};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that hung up would raise SIGPIPE, which by default ends the
    // whole process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void serve_forever(Listener listener, std::function<void(int fd)> handler) {
  std::thread([listener, handler = std::move(handler)] {
    for (;;) {
      // Close-on-exec keeps a program started meanwhile from inheriting the socket and holding the
      // connection open after the close here.
      int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The handler must not let an exception escape, as that would terminate the process.
      std::thread([handler, client] {
        handler(client);
        ::close(client);
      }).detach();
    }
  }).detach();
}

}  // namespace phone_sim::side
