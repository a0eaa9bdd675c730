#pragma once
// The pairing made at start: a root of trust, the host's certificate and the phone's, as a phone
// and the host would have exchanged them when the user tapped Trust.
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace phone_sim {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

struct Identity {
  Key root_key;
  Cert root_cert;
  Key host_key;
  Cert host_cert;
  Key device_key;
  Cert device_cert;
  std::string host_id;
  std::string system_buid;
  std::string escrow_bag;
  std::string wifi_mac;
};

Identity make_identity();
// The identity kept in path, made and stored there first when the file does not exist yet. Key
// generation is the slowest part of a start, and tests start many simulators.
Identity cached_identity(const std::string& path);

std::string pem(const Key& key);
std::string pem(const Cert& cert);
std::string der(const Cert& cert);

// How a record stores its certificates: as PEM text, raw DER, or bare base64 lines.
enum class CertFormat { Pem, Der, Base64 };

// The record bytes that "ReadPairRecord" hands out (an XML property list). The host certificate
// and key are `host`'s, which is the identity itself unless a test wants a host the phone never
// paired with.
std::string pair_record(const Identity& identity, const std::string& udid, CertFormat format, const Identity& host);

// The phone's TLS server: its own certificate, and a client certificate required and verified
// against the pairing root. max_version is TLS1_2_VERSION or TLS1_3_VERSION.
Context make_server_context(const Identity& identity, int max_version);

std::string random_uuid();

}  // namespace phone_sim
