#include "tethra/device/sni.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tethra/base/content_cache.hpp"
#include "tethra/base/log.hpp"

namespace tethra {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr certificate_from_der(const Bytes& der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

// An encrypted key would make OpenSSL prompt on the terminal for a pass phrase; refuse instead.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// Where the context keeps RootCertificate for the verifier; freed with the context.
void free_root_certificate(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(ptr)); }

int root_certificate_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_root_certificate);
  return index;
}

// NoServerNameVerification. The phone's certificate comes from pairing: the host issued it
// under RootCertificate, and it names no host, often lacks the usual extensions and may carry
// validity dates the clock disagrees with. So the one thing we insist on is the signature of
// our root; OpenSSL itself then checks the handshake signatures against the certificate's key.
int verify_issued_by_root(X509_STORE_CTX* store_context, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* presented = X509_STORE_CTX_get0_cert(store_context);
  X509* root = ssl ? static_cast<X509*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), root_certificate_index())) : nullptr;
  EVP_PKEY* root_key = root ? X509_get0_pubkey(root) : nullptr;
  if (presented == nullptr || root_key == nullptr || X509_verify(presented, root_key) != 1) {
    ERR_clear_error();
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    log::module<"tethra::lockdown::sni">()->error("The device certificate is not signed by the pairing record's root certificate");
    return 0;
  }
  X509_STORE_CTX_set_error(store_context, X509_V_OK);
  return 1;
}

}  // namespace

namespace {

Result<TlsClientConfig> build_client_config(const PairingFile& pairing_file) {
  ERR_clear_error();

  // 1. The trust store: RootCertificate alone.
  X509Ptr root = certificate_from_der(pairing_file.RootCertificate);
  if (!root) return fail(TethraError::tls("RootCertificate is not a certificate: " + openssl_error_text("d2i_X509 failed")));
  std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), root.get()) != 1) {
    return fail(TethraError::tls("RootCertificate refused as a trust anchor: " + openssl_error_text("X509_STORE_add_cert failed")));
  }

  // 2. The host key: the first private-key section of the PEM text.
  if (pairing_file.HostPrivateKey.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(TethraError::pem_parse_failed("HostPrivateKey is too large"));
  }
  std::unique_ptr<BIO, BioDeleter> key_text(
      BIO_new_mem_buf(pairing_file.HostPrivateKey.data(), static_cast<int>(pairing_file.HostPrivateKey.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> host_key(
      key_text ? PEM_read_bio_PrivateKey(key_text.get(), nullptr, refuse_pass_phrase, nullptr) : nullptr);
  if (!host_key) {
    return fail(TethraError::pem_parse_failed("no private key in HostPrivateKey: " + openssl_error_text("PEM_read_bio_PrivateKey failed")));
  }

  // 3. TLS 1.2 and 1.3 with the library's default suites and groups.
  SslContextPtr context = adopt_ssl_context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(TethraError::tls(openssl_error_text("SSL_CTX_new failed")));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
    return fail(TethraError::tls(openssl_error_text("cannot limit the protocol versions")));
  }
  // Renegotiation is never needed with a phone.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  // The phone gets HostCertificate alone, the certificate it stored at pairing. Left to itself,
  // OpenSSL would build a chain from the trust store for every handshake and send
  // RootCertificate along with it.
  SSL_CTX_set_mode(context.get(), SSL_MODE_NO_AUTO_CHAIN);

  // 4. The client certificate with its key. A key that does not belong to the certificate is
  // reported as a TLS error: the record is unusable, and the library says why.
  X509Ptr host_certificate = certificate_from_der(pairing_file.HostCertificate);
  if (!host_certificate) {
    return fail(TethraError::tls("HostCertificate is not a certificate: " + openssl_error_text("d2i_X509 failed")));
  }
  if (SSL_CTX_use_certificate(context.get(), host_certificate.get()) != 1) {
    return fail(TethraError::tls("HostCertificate refused: " + openssl_error_text("SSL_CTX_use_certificate failed")));
  }
  if (SSL_CTX_use_PrivateKey(context.get(), host_key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return fail(TethraError::tls("HostPrivateKey does not belong to HostCertificate: " +
                                 openssl_error_text("SSL_CTX_check_private_key failed")));
  }

  // 5 and 6. The verifier: the store, and RootCertificate where the callback finds it.
  int index = root_certificate_index();
  if (index < 0) return fail(TethraError::tls_builder_failed(openssl_error_text("no room for the root certificate")));
  if (SSL_CTX_set_ex_data(context.get(), index, root.get()) != 1) {
    return fail(TethraError::tls_builder_failed(openssl_error_text("SSL_CTX_set_ex_data failed")));
  }
  root.release();  // owned by the context from here on
  SSL_CTX_set_cert_store(context.get(), store.release());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context.get(), verify_issued_by_root, nullptr);

  return TlsClientConfig(std::move(context));
}

// Contexts already built in this process. Under OpenSSL 3 a fresh context costs more client
// time than the handshake it serves: the PEM key goes through the provider decoders, both
// certificates are decoded, and the first signature with a new RSA key object sets up its
// blinding. The inventory opens a session per value, each with a pairing record just read from
// the daemon, nearly always the same bytes; those share one context. Only configuration is
// shared: every handshake is a full one, since we never offer a session to resume. A host is
// paired with a handful of phones; the bound only matters when it is paired with more.
ContentCache<TlsClientConfig, 8>& client_config_cache() {
  static ContentCache<TlsClientConfig, 8> cache;
  return cache;
}

}  // namespace

Result<TlsClientConfig> create_client_config(const PairingFile& pairing_file) {
  // What a context is built from, and nothing else.
  const auto digest =
      content_digest({pairing_file.RootCertificate, pairing_file.HostCertificate, pairing_file.HostPrivateKey});
  if (!digest) return build_client_config(pairing_file);
  if (auto cached = client_config_cache().find(*digest)) return std::move(*cached);
  // Failures are not kept: the same bad record fails the same way again, with its message.
  auto built = build_client_config(pairing_file);
  if (built) client_config_cache().add(*digest, *built);
  return built;
}

}  // namespace tethra
