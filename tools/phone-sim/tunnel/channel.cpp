/*
 * Reads and writes one connection through a single set of calls, whether it is a plain socket or
 * an OpenSSL session. The try_ methods make one attempt and translate errno or SSL_get_error into
 * an IoStatus. read_some and write_all loop over them, and read_exact loops over read_some. The
 * blocking calls expect a descriptor in blocking mode, so they belong before
 * set_nonblocking(true).
 */
#include "tunnel/channel.hpp"

#include <cerrno>

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phone_sim::tunnel {

long Channel::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::size_t n = 0;
    switch (try_read(buffer, n)) {
      case IoStatus::ok: return static_cast<long>(n);
      case IoStatus::eof: return 0;
      case IoStatus::error: return -1;
      case IoStatus::would_block: continue;  // only after an interrupted call
    }
  }
}

// End of stream and failure both give false, and the bytes read up to then stay in the caller's
// buffer uncounted. An empty buffer succeeds without touching the stream.
bool Channel::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    long n = read_some(buffer);
    if (n <= 0) return false;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool Channel::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    IoStatus status = try_write(bytes, n);
    if (status == IoStatus::error || status == IoStatus::eof) return false;
    // After would_block n is still 0, so the same bytes are offered again.
    bytes = bytes.subspan(n);
  }
  return true;
}

void Channel::shutdown_write() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    return;
  }
  ::shutdown(fd_, SHUT_WR);
}

IoStatus Channel::try_read(std::span<std::uint8_t> buffer, std::size_t& count) {
  count = 0;
  // Answered here because read() returns 0 for an empty buffer, which would pass for the end of
  // the stream.
  if (buffer.empty()) return IoStatus::ok;
  if (ssl_ == nullptr) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return IoStatus::ok;
    }
    if (n == 0) return IoStatus::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoStatus::would_block;
    return IoStatus::error;
  }
  // SSL_get_error also looks at this thread's error queue, where an entry left by an earlier call
  // could turn a would_block into an error.
  ERR_clear_error();
  std::size_t n = 0;
  if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n) == 1) {
    count = n;
    return IoStatus::ok;
  }
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return IoStatus::would_block;
    case SSL_ERROR_ZERO_RETURN: return IoStatus::eof;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR) return IoStatus::would_block;
      // A peer that closes the socket without close_notify has still ended the stream.
      return errno == 0 ? IoStatus::eof : IoStatus::error;
    default: return IoStatus::error;
  }
}

IoStatus Channel::try_write(std::span<const std::uint8_t> bytes, std::size_t& count) {
  count = 0;
  if (bytes.empty()) return IoStatus::ok;
  if (ssl_ == nullptr) {
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
    // process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      count = static_cast<std::size_t>(n);
      return IoStatus::ok;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoStatus::would_block;
    return IoStatus::error;
  }
  ERR_clear_error();
  std::size_t n = 0;
  if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
    count = n;
    return IoStatus::ok;
  }
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return IoStatus::would_block;
    case SSL_ERROR_SYSCALL: return errno == EINTR ? IoStatus::would_block : IoStatus::error;
    default: return IoStatus::error;
  }
}

bool Channel::set_nonblocking(bool on) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  // F_SETFL replaces the status flags as a set, hence the read first.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd_, F_SETFL, flags) == 0;
}

}  // namespace phone_sim::tunnel
