#pragma once
// The trust of the HTTPS client: public web roots built into the program from a PEM bundle, never
// the system store at run time, so the tool trusts the same servers on every machine. A file that
// the caller names adds roots (a company's own authority, a test server's).
#include <string>
#include <string_view>

#include "tethra/base/result.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace tethra::http {

// The PEM bundle chosen at build time.
extern const std::string_view embedded_root_bundle;

// Neither a DNS name nor an IP address: no certificate can be checked against it.
bool is_valid_server_name(std::string_view host);

// A fresh client context: TLS 1.2 or later, the built-in roots plus those of the PEM file
// `extra_roots` (none when empty), peer verification on, no client certificate. An IP literal
// `host` is checked against the certificate's IP addresses here; a DNS name is checked by the
// handshake, which also sends it.
Result<SslContextPtr> make_https_context(const std::string& host, const std::string& extra_roots = {});

}  // namespace tethra::http
