#pragma once
// The phone's end of one connection: the accepted daemon socket, later possibly wrapped in TLS.
// Blocking I/O: each connection has a thread of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace phone_sim {

class Stream {
 public:
  virtual ~Stream() = default;
  // False once the peer has gone or the connection failed.
  bool read_exact(void* buffer, std::size_t size);
  // Up to size bytes; 0 at the end of the stream or on failure.
  virtual std::size_t read_some(void* buffer, std::size_t size) = 0;
  virtual bool write_all(const void* buffer, std::size_t size) = 0;
  virtual bool is_tls() const = 0;
  virtual int fd() const = 0;

  bool write_all(const std::string& bytes) { return write_all(bytes.data(), bytes.size()); }
};

class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  std::size_t read_some(void* buffer, std::size_t size) override;
  bool write_all(const void* buffer, std::size_t size) override;
  using Stream::write_all;
  bool is_tls() const override { return false; }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> below, SSL* ssl) : below_(std::move(below)), ssl_(ssl) {}
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::size_t read_some(void* buffer, std::size_t size) override;
  bool write_all(const void* buffer, std::size_t size) override;
  using Stream::write_all;
  bool is_tls() const override { return true; }
  int fd() const override { return below_->fd(); }
  SSL* ssl() const { return ssl_; }

 private:
  std::unique_ptr<Stream> below_;
  SSL* ssl_;
};

struct TlsAccept {
  std::unique_ptr<Stream> stream;  // null when the handshake failed
  std::string failure;             // OpenSSL's reason when it failed
  std::string version;             // "TLSv1.3" and the like
  bool client_certificate = false;
};

// Runs the server side of a TLS handshake on a plain stream's socket.
TlsAccept accept_tls(std::unique_ptr<Stream> plain, SSL_CTX* context);

// Frames of lockdown and the lockdown services: a 32-bit big-endian length, then the body.
inline constexpr std::uint32_t max_frame = 16 * 1024 * 1024;
std::optional<std::string> read_frame(Stream& stream);
bool write_frame(Stream& stream, const std::string& body);

}  // namespace phone_sim
