#pragma once
// TLS client over any byte stream. OpenSSL works on two memory buffers, and this stream moves
// bytes between them and the inner stream, so TLS runs just as well over a Unix socket, TCP or a
// TCP connection inside the user-space tunnel.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "tethra/stream/byte_stream.hpp"

namespace tethra {

// Shared: every stream made from a context keeps it alive.
using SslContextPtr = std::shared_ptr<SSL_CTX>;

// Takes ownership of a context made with SSL_CTX_new.
SslContextPtr adopt_ssl_context(SSL_CTX* context);

enum class HostNameCheck {
  None,     // a phone: its certificate names no host
  Require,  // a web server: the certificate must name `server_name`
};

// Runs the client handshake over `inner`, sending `server_name` in the server-name extension
// when it is not empty. On success the TLS stream owns the inner stream; on failure the inner
// stream is dropped. OpenSSL failures come back in asio's SSL error category.
asio::awaitable<IoResult<BoxedStream>> tls_client_handshake(BoxedStream inner, SslContextPtr context,
                                                            std::string server_name,
                                                            HostNameCheck host_name_check = HostNameCheck::None);

// A handshake that failed: OpenSSL's error, and when what failed is the peer's certificate, which
// the peer is and what no root vouches for ("The certificate of example.com is not trusted (...)"),
// for the caller to carry as its failure's cause.
struct TlsHandshakeFailure {
  std::error_code error;
  std::optional<std::string> untrusted;
};

// The same handshake, telling a refused certificate apart.
asio::awaitable<std::expected<BoxedStream, TlsHandshakeFailure>> tls_client_handshake_checked(
    BoxedStream inner, SslContextPtr context, std::string server_name, HostNameCheck host_name_check);

// Initialises OpenSSL once per process; safe to call from any thread, any number of times.
void ensure_default_crypto_provider();

// The first queued OpenSSL error as text, or `fallback` when none is queued; the queue is emptied.
std::string openssl_error_text(std::string_view fallback);

}  // namespace tethra
