/*
 * Carries bytes for a connection, plain or under TLS, behind one Stream interface, and puts the
 * length-prefixed frames on top. A connection starts as a PlainStream; accept_tls runs the
 * handshake on its socket and returns a TlsStream that owns it, so closing follows ownership. End
 * of stream and failure look the same to callers: 0 from read_some, false or nullopt from the
 * rest.
 */
#include "stream.hpp"

#include <cerrno>

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phone_sim {

PlainStream::~PlainStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool Stream::read_exact(void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // One read may return fewer bytes than asked, so the loop goes on until size is reached. Bytes
    // already read are lost to the caller on failure.
    std::size_t got = read_some(out, size);
    if (got == 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

std::size_t PlainStream::read_some(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

bool PlainStream::write_all(const void* buffer, std::size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL makes a vanished peer an error return; otherwise SIGPIPE could end the whole
    // process.
    ssize_t sent = ::send(fd_, in, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    in += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

TlsStream::~TlsStream() {
  // An orderly close_notify, as a phone's TLS stack sends when a service ends.
  SSL_shutdown(ssl_);
  // The stream below is a member and is destroyed after this body, so the socket is still open for
  // the shutdown above.
  SSL_free(ssl_);
}

std::size_t TlsStream::read_some(void* buffer, std::size_t size) {
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, buffer, size, &got) != 1) return 0;
  return got;
}

bool TlsStream::write_all(const void* buffer, std::size_t size) {
  std::size_t sent = 0;
  // SSL_MODE_ENABLE_PARTIAL_WRITE is off, so a success wrote everything.
  return size == 0 || SSL_write_ex(ssl_, buffer, size, &sent) == 1;
}

TlsAccept accept_tls(std::unique_ptr<Stream> plain, SSL_CTX* context) {
  TlsAccept result;
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, plain->fd());
  // The error queue belongs to the thread, so a stale entry could otherwise be reported as this
  // handshake's failure.
  ERR_clear_error();
  if (SSL_accept(ssl) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "handshake ended early";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    result.failure = text;
    SSL_free(ssl);
    return result;
  }
  result.version = SSL_get_version(ssl);
  X509* peer = SSL_get1_peer_certificate(ssl);
  result.client_certificate = peer != nullptr;
  // The getter returned a counted reference that must be released; null is accepted.
  X509_free(peer);
  result.stream = std::make_unique<TlsStream>(std::move(plain), ssl);
  return result;
}

std::optional<std::string> read_frame(Stream& stream) {
  unsigned char prefix[4];
  if (!stream.read_exact(prefix, sizeof prefix)) return std::nullopt;
  std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                         (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  // Tested before the allocation, so a bogus prefix cannot demand gigabytes.
  if (length > max_frame) return std::nullopt;
  std::string body(length, '\0');
  if (length > 0 && !stream.read_exact(body.data(), length)) return std::nullopt;
  return body;
}

bool write_frame(Stream& stream, const std::string& body) {
  auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Big-endian: a body of 300 bytes gets the prefix 00 00 01 2C.
  frame += static_cast<char>(length >> 24);
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += body;
  return stream.write_all(frame);
}

}  // namespace phone_sim
