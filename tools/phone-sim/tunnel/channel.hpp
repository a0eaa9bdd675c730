#pragma once
// The phone's end of one service connection: a socket, optionally wrapped in an OpenSSL server
// session. Blocking calls serve the handshake and the test services; the try_ calls serve the
// packet bridge, which puts the socket in non-blocking mode.
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/ssl.h>

namespace phone_sim::tunnel {

enum class IoStatus { ok, would_block, eof, error };

class Channel {
 public:
  // Does not take ownership of fd or ssl.
  explicit Channel(int fd, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}

  int fd() const { return fd_; }
  bool is_tls() const { return ssl_ != nullptr; }

  // Blocking: returns the count read, 0 at the end of the stream, -1 on failure.
  long read_some(std::span<std::uint8_t> buffer);
  bool read_exact(std::span<std::uint8_t> buffer);
  bool write_all(std::span<const std::uint8_t> bytes);
  // Ends our direction: close_notify over TLS, a FIN otherwise.
  void shutdown_write();

  // Non-blocking, for the bridge.
  IoStatus try_read(std::span<std::uint8_t> buffer, std::size_t& count);
  IoStatus try_write(std::span<const std::uint8_t> bytes, std::size_t& count);
  // Decrypted bytes that OpenSSL holds already, which poll() cannot see.
  bool has_buffered_input() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  bool set_nonblocking(bool on);

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace phone_sim::tunnel
