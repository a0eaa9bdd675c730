#include "tethra/http/roots.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tethra/base/log.hpp"
#include "tethra/http/settings.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace tethra::http {
namespace {

using X509Ptr = std::shared_ptr<X509>;

// Every certificate of a PEM text; text between the blocks (a bundle's comments) is skipped.
std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return certificates;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    certificates.emplace_back(certificate, X509_free);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return certificates;
}

// Parsed once: the bundle never changes while the program runs.
const std::vector<X509Ptr>& embedded_roots() {
  static const std::vector<X509Ptr> roots = [] {
    auto parsed = read_pem_certificates(embedded_root_bundle);
    log::module<"tethra::http">()->debug("{} built-in root certificates", parsed.size());
    return parsed;
  }();
  return roots;
}

// Read for every context, so a change of the file counts at the next request.
Result<std::vector<X509Ptr>> extra_roots(const std::string& path) {
  if (path.empty()) return std::vector<X509Ptr>{};
  std::ifstream file(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file && !file.eof()) {
    return fail(TethraError::http(fmt::format("cannot read {} file `{}`", extra_roots_variable, path)));
  }
  auto roots = read_pem_certificates(pem);
  if (roots.empty()) {
    return fail(TethraError::http(fmt::format("no certificate in {} file `{}`", extra_roots_variable, path)));
  }
  return roots;
}

bool is_ip_address(std::string_view host) {
  std::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// RFC 1035 2.3.4: at most 253 characters in labels of 1 to 63; a final dot is allowed. A last
// label of digits only would be read as an IPv4 address by some and as a name by others.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, is_label_char)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_valid_server_name(std::string_view host) { return is_ip_address(host) || is_dns_name(host); }

Result<SslContextPtr> make_https_context(const std::string& host, const std::string& extra_roots_file) {
  ensure_default_crypto_provider();
  ERR_clear_error();
  auto extra = extra_roots(extra_roots_file);
  if (!extra) return fail(extra.error());

  SslContextPtr context = adopt_ssl_context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(TethraError::tls(openssl_error_text("SSL_CTX_new failed")));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    return fail(TethraError::tls(openssl_error_text("cannot limit the protocol versions")));
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return fail(TethraError::tls(openssl_error_text("X509_STORE_new failed")));
  SSL_CTX_set_cert_store(context.get(), store);  // owned by the context from here on
  auto trusted = embedded_roots();
  trusted.insert(trusted.end(), extra->begin(), extra->end());
  for (const auto& root : trusted) {
    // A bundle may list a certificate twice; OpenSSL 3 accepts the copy silently.
    if (X509_STORE_add_cert(store, root.get()) != 1) {
      return fail(TethraError::tls(openssl_error_text("X509_STORE_add_cert failed")));
    }
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (is_ip_address(host) &&
      X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context.get()), host.c_str()) != 1) {
    return fail(TethraError::tls(openssl_error_text("X509_VERIFY_PARAM_set1_ip_asc failed")));
  }
  return context;
}

}  // namespace tethra::http
