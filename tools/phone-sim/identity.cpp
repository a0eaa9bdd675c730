/*
 * Makes the pairing material of the simulated phone and turns it into the forms others need. One
 * self-signed root signs both the host and the device certificate, so each side can verify the
 * other against that root. cached_identity loads a stored identity or calls make_identity and
 * stores the result. pair_record then writes the host's view as a property list, and
 * make_server_context sets up the phone's side of TLS. OpenSSL failures caught by check are thrown
 * as std::runtime_error.
 */
#include "identity.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "plist_json.hpp"

namespace phone_sim {

namespace {

// OpenSSL calls signal success in different ways (1, a positive number, a non-null pointer), so
// each caller does the comparison and passes only the outcome.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

Key rsa_key() {
  // Phones and hosts pair with 2048-bit RSA keys.
  Key key(EVP_RSA_gen(2048));
  check(key != nullptr, "RSA key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates a value refers to. The "hash" identifier is
  // computed from the subject's public key, so that key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so our own extension still has to
  // be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, and the caller must then pass the same key as subject and
// issuer key. With an issuer the result is an end certificate, and issuer_key must be the key of
// that issuer.
Cert certificate(EVP_PKEY* subject_key, const char* common_name, long serial, EVP_PKEY* issuer_key,
                 X509* issuer) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity starts an hour back, so a peer whose clock is slightly behind still accepts the
  // certificate. It ends after ten years of 365 days, 315360000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(x, subject_key);
  // The name returned belongs to the certificate, so adding an entry edits it in place. For the
  // root this must happen before the issuer name is set, which copies the subject as it is at that
  // moment.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (!issuer) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
  } else {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  // The signature covers all the fields and extensions above, so it comes last; a later change
  // would make it invalid.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string random_bytes(int count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) == 1, "random bytes");
  return bytes;
}

// Takes over the BIO and frees it. The data pointer refers to the BIO's own memory, so the text is
// copied out first.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string certificate_bytes(const Cert& cert, CertFormat format) {
  switch (format) {
    case CertFormat::Pem:
      return pem(cert);
    case CertFormat::Der:
      return der(cert);
    case CertFormat::Base64: {
      // Base64 broken into 76-character lines with CR LF, as some tools store it.
      std::string flat = base64_encode(der(cert)), text;
      // The last line gets its CR LF too: 200 characters become lines of 76, 76 and 48.
      for (std::size_t i = 0; i < flat.size(); i += 76) text += flat.substr(i, 76) + "\r\n";
      return text;
    }
  }
  return {};
}

}  // namespace

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  // These two bytes carry the version (4) and the variant of a random UUID, and the other bits
  // stay random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // Without the cast a negative char would be widened with its sign and print as FFFFFF and
    // more, cut short by the three-byte buffer.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]));
    text += hex;
  }
  return text;
}

Identity make_identity() {
  Identity id;
  // The root comes first because its key signs the other two certificates. The serial numbers 1, 2
  // and 3 keep the certificates of one issuer distinct.
  id.root_key = rsa_key();
  id.root_cert = certificate(id.root_key.get(), "Pairing Root", 1, id.root_key.get(), nullptr);
  id.host_key = rsa_key();
  id.host_cert = certificate(id.host_key.get(), "Pairing Host", 2, id.root_key.get(), id.root_cert.get());
  id.device_key = rsa_key();
  id.device_cert = certificate(id.device_key.get(), "Device", 3, id.root_key.get(), id.root_cert.get());
  id.host_id = random_uuid();
  id.system_buid = random_uuid();
  id.escrow_bag = random_bytes(48);
  std::string mac = random_bytes(6);
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero. The masks
  // below keep negative char values to two digits.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0] & 0xff, mac[1] & 0xff, mac[2] & 0xff,
                mac[3] & 0xff, mac[4] & 0xff, mac[5] & 0xff);
  id.wifi_mac = text;
  return id;
}

namespace {

Key key_from_pem(const std::string& text) {
  // The BIO reads the string's memory without copying it, so the text must outlive it. It is freed
  // before the check, which may throw.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(key != nullptr, "stored key");
  return key;
}

Cert cert_from_pem(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(cert != nullptr, "stored certificate");
  return cert;
}

}  // namespace

Identity cached_identity(const std::string& path) {
  std::ifstream in(path);
  // A file that opens is used as it stands: malformed JSON, a missing field or an unreadable key
  // throws, and no new identity takes its place.
  if (in) {
    Json j = Json::parse(in);
    Identity id;
    id.root_key = key_from_pem(j.at("root_key"));
    id.root_cert = cert_from_pem(j.at("root_cert"));
    id.host_key = key_from_pem(j.at("host_key"));
    id.host_cert = cert_from_pem(j.at("host_cert"));
    id.device_key = key_from_pem(j.at("device_key"));
    id.device_cert = cert_from_pem(j.at("device_cert"));
    id.host_id = j.at("host_id");
    id.system_buid = j.at("system_buid");
    id.escrow_bag = base64_decode(j.at("escrow_bag").get<std::string>());
    id.wifi_mac = j.at("wifi_mac");
    return id;
  }
  Identity id = make_identity();
  Json j = {{"root_key", pem(id.root_key)},       {"root_cert", pem(id.root_cert)},
            {"host_key", pem(id.host_key)},       {"host_cert", pem(id.host_cert)},
            {"device_key", pem(id.device_key)},   {"device_cert", pem(id.device_cert)},
            {"host_id", id.host_id},              {"system_buid", id.system_buid},
            {"escrow_bag", base64_encode(id.escrow_bag)}, {"wifi_mac", id.wifi_mac}};
  // Simulators started side by side race here; the rename makes the file whole or absent.
  std::string temporary = path + "." + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(temporary) << j.dump(2) << "\n";
  std::rename(temporary.c_str(), path.c_str());
  return id;
}

std::string pem(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so key_from_pem can read it back without a
  // passphrase.
  check(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio);
}

std::string pem(const Cert& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert.get()) == 1, "certificate PEM");
  return bio_text(bio);
}

std::string der(const Cert& cert) {
  unsigned char* bytes = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and OPENSSL_free must
  // release it after the copy.
  int length = i2d_X509(cert.get(), &bytes);
  check(length > 0, "certificate DER");
  std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return out;
}

// Only the host certificate and its private key come from host; the rest comes from id. If host
// was made under another root, the record holds a client certificate that does not chain to the
// root in make_server_context. The format applies to the certificates, while the keys are PEM in
// each case.
std::string pair_record(const Identity& id, const std::string& udid, CertFormat format, const Identity& host) {
  // JSON strings cannot hold arbitrary bytes, so binary values travel as base64 under a "$data"
  // key.
  auto data = [](const std::string& bytes) { return Json{{"$data", base64_encode(bytes)}}; };
  Json record = {
      {"DeviceCertificate", data(certificate_bytes(id.device_cert, format))},
      {"EscrowBag", data(id.escrow_bag)},
      {"HostCertificate", data(certificate_bytes(host.host_cert, format))},
      {"HostID", id.host_id},
      {"HostPrivateKey", data(pem(host.host_key))},
      {"RootCertificate", data(certificate_bytes(id.root_cert, format))},
      {"RootPrivateKey", data(pem(id.root_key))},
      {"SystemBUID", id.system_buid},
      {"UDID", udid},
      {"WiFiMACAddress", id.wifi_mac},
  };
  return to_xml(plist_from_json(record).get());
}

Context make_server_context(const Identity& id, int max_version) {
  Context context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context.get();
  check(ctx != nullptr, "server context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // max_version must not be below TLS 1.2, the minimum set above, or no version is left to
  // negotiate.
  SSL_CTX_set_max_proto_version(ctx, max_version);
  check(SSL_CTX_use_certificate(ctx, id.device_cert.get()) == 1, "device certificate");
  // The certificate is set first, so OpenSSL can check that this key belongs to it.
  check(SSL_CTX_use_PrivateKey(ctx, id.device_key.get()) == 1, "device key");
  // The store is what client certificates are verified against. The CA name added next is only
  // sent to the client as a hint for choosing its certificate.
  check(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), id.root_cert.get()) == 1, "pairing root");
  check(SSL_CTX_add_client_CA(ctx, id.root_cert.get()) == 1, "client CA name");
  // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag makes
  // that handshake fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  static const unsigned char session_context[] = "phone-sim";
  // OpenSSL needs this context to resume sessions when client certificates are verified. The
  // length leaves out the terminating zero, which gives 9 bytes.
  SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
  return context;
}

}  // namespace phone_sim
