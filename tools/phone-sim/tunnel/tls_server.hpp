#pragma once
// An OpenSSL server context for a service stream, as a phone offers its services over TLS.
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "tunnel/phone_network.hpp"

namespace phone_sim::tunnel {

using SslContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// With empty paths, a fresh P-256 key and a self-signed certificate are made in memory.
// Client certificates are requested but not verified: the phone's checks of the pairing record
// are not what this server is for.
Expected<SslContextPtr> make_server_context(const std::string& certificate_pem_path = {},
                                            const std::string& key_pem_path = {});

// Runs the server side of the TLS handshake on a blocking socket.
Expected<SslPtr> accept_tls(SSL_CTX* context, int fd);

}  // namespace phone_sim::tunnel
