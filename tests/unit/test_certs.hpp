#pragma once
// Certificates and keys made at test time with OpenSSL, shaped like a pairing record: a root
// that issues a host certificate and a device certificate. Also a plain OpenSSL TLS server on
// one end of a socket pair, running in its own thread, so the client is checked against code
// that is not ours.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tethra/device/pairing_file.hpp"

namespace tethra::test {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

enum class KeyKind { Ec, Rsa };

inline void require(bool ok, const char* what) {
  if (!ok) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

inline KeyPtr make_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  return KeyPtr(key, EVP_PKEY_free);
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct TestCert {
  KeyPtr key;
  CertPtr cert;

  Bytes der() const {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    require(n > 0, "i2d_X509");
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
  }
  std::string cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
  }
  // PKCS#8 "PRIVATE KEY", or the traditional "RSA PRIVATE KEY" / "EC PRIVATE KEY" form.
  std::string key_pem(bool traditional = false) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                         : PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    require(ok == 1, "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
  }
};

struct CertOptions {
  std::string common_name = "test";
  long not_before_days = -1;
  long not_after_days = 3650;
  bool ca = false;
  bool extensions = true;  // pairing device certificates often come without any
  KeyKind key_kind = KeyKind::Ec;
};

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when `issuer` is null.
inline TestCert make_cert(const CertOptions& options, const TestCert* issuer = nullptr) {
  static long serial = 1;
  TestCert made{make_key(options.key_kind), CertPtr(X509_new(), X509_free)};
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.not_after_days * 86400);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (options.extensions) {
    add_extension(cert, issuer_cert, NID_basic_constraints, options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (options.ca) add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    else add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : made.key.get();
  require(X509_sign(cert, signer, EVP_sha256()) > 0, "X509_sign");
  return made;
}

// The three certificates of a pairing record.
struct PairingMaterial {
  TestCert root;
  TestCert host;
  TestCert device;

  PairingFile pairing_file() const {
    PairingFile file;
    file.DeviceCertificate = device.der();
    std::string host_key = host.key_pem();
    file.HostPrivateKey.assign(host_key.begin(), host_key.end());
    file.HostCertificate = host.der();
    std::string root_key = root.key_pem();
    file.RootPrivateKey.assign(root_key.begin(), root_key.end());
    file.RootCertificate = root.der();
    file.SystemBUID = "30A9B0D6-5B5C-4B3A-9E5C-2D7C1A1E2F3B";
    file.HostID = "5F3C1C52-94D8-4E5C-8B7B-1A2B3C4D5E6F";
    file.WiFiMACAddress = "aa:bb:cc:dd:ee:ff";
    return file;
  }
};

inline PairingMaterial make_pairing_material(KeyKind kind = KeyKind::Ec, CertOptions device_options = {}) {
  PairingMaterial m;
  m.root = make_cert({.common_name = "Root", .ca = true, .key_kind = kind});
  m.host = make_cert({.common_name = "Host", .key_kind = kind}, &m.root);
  device_options.key_kind = kind;
  m.device = make_cert(device_options, &m.root);
  return m;
}

// What the server saw.
struct ServerReport {
  bool handshake_ok = false;
  std::string server_name;    // from the client's server-name extension
  Bytes client_certificate;   // DER, empty when the client sent none
  int client_chain_length = 0;  // certificates the client sent, its own included
  std::string received;       // application bytes, up to the client's close_notify
  bool got_close_notify = false;
  std::string error;
};

struct ServerOptions {
  TestCert certificate = {};
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string reply = {};  // sent once `expect` bytes have arrived
  std::size_t expect = 0;
  bool echo = false;     // send back everything received instead
};

// Runs the server on `fd` (which it closes) in a thread; the future gives its report.
inline std::future<ServerReport> start_tls_server(int fd, ServerOptions options) {
  // A client that gives up closes its end; the server's next write must fail, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  return std::async(std::launch::async, [fd, options = std::move(options)] {
    ServerReport report;
    // Never wait forever on a client that went wrong.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (options.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), options.min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
    SSL_CTX_use_certificate(ctx.get(), options.certificate.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), options.certificate.key.get());
    // Ask for the client certificate; what the phone does with it is not this test's business.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      char text[256] = "handshake failed";
      if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
      report.error = text;
      ::close(fd);
      return report;
    }
    report.handshake_ok = true;
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) report.server_name = name;
    // On the server side the peer chain leaves out the peer's own certificate.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) report.client_chain_length = 1 + sk_X509_num(chain);
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
      unsigned char* out = nullptr;
      int n = i2d_X509(peer, &out);
      if (n > 0) report.client_certificate.assign(out, out + n);
      OPENSSL_free(out);
      X509_free(peer);
    }
    bool replied = false;
    char buffer[16384];
    for (;;) {
      if (!options.echo && !replied && report.received.size() >= options.expect) {
        if (!options.reply.empty()) SSL_write(ssl.get(), options.reply.data(), static_cast<int>(options.reply.size()));
        replied = true;
      }
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) {
        report.got_close_notify = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      report.received.append(buffer, static_cast<std::size_t>(n));
      if (options.echo && SSL_write(ssl.get(), buffer, n) != n) break;
    }
    SSL_shutdown(ssl.get());
    ::close(fd);
    return report;
  });
}

}  // namespace tethra::test
