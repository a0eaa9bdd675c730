/*
 * Builds an OpenSSL server context, from PEM files or from an identity made in memory, and runs
 * the accepting handshake on a connected socket. One context can serve many connections, each
 * getting its own SSL object from accept_tls. Failures come back as text taken from OpenSSL's
 * error queue.
 */
#include "tunnel/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace phone_sim::tunnel {
namespace {

// Takes the oldest entry off the calling thread's error queue, so it must run right after the call
// that failed.
std::string openssl_error(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return std::string(what) + ": " + text;
}

Expected<void> use_generated_identity(SSL_CTX* context) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return std::unexpected(openssl_error("EVP_EC_gen"));
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Starting an hour in the past tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("phone-sim"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
  // The context takes its own references, so the local owners may free theirs on return.
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1)
    return std::unexpected(openssl_error("use certificate"));
  return {};
}

}  // namespace

Expected<SslContextPtr> make_server_context(const std::string& certificate_pem_path, const std::string& key_pem_path) {
  SslContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return std::unexpected(openssl_error("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A host that drops the connection without close_notify has still ended its stream.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The callback overrides the result of chain verification, and a client that sends no
  // certificate passes too, because SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  if (certificate_pem_path.empty()) {
    if (auto made = use_generated_identity(context.get()); !made) return std::unexpected(made.error());
    return context;
  }
  if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_pem_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key_pem_path.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected(openssl_error("load certificate"));
  return context;
}

Expected<SslPtr> accept_tls(SSL_CTX* context, int fd) {
  SslPtr ssl(SSL_new(context), SSL_free);
  if (!ssl) return std::unexpected(openssl_error("SSL_new"));
  SSL_set_fd(ssl.get(), fd);
  // Drops errors left by earlier calls on this thread, so a failure message describes this
  // handshake.
  ERR_clear_error();
  if (SSL_accept(ssl.get()) != 1) return std::unexpected(openssl_error("TLS handshake"));
  return ssl;
}

}  // namespace phone_sim::tunnel
