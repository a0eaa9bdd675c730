#pragma once
// The TLS client configuration for a phone, built from the host's pairing record. The phone
// presents a certificate that the host itself issued at pairing, under the record's root
// certificate and with no host name in it; so trust means "signed by our root", never a name.
#include <string>
#include <string_view>

#include "tethra/device/pairing_file.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace tethra {

// The server name a phone expects in the server-name extension.
inline constexpr std::string_view device_server_name = "Device";

class TlsClientConfig {
 public:
  explicit TlsClientConfig(SslContextPtr context) : context_(std::move(context)) {}
  const SslContextPtr& context() const { return context_; }

 private:
  SslContextPtr context_;
};

// TLS 1.2 and 1.3 only; client certificate HostCertificate with HostPrivateKey; the phone's
// certificate accepted when its signature verifies with RootCertificate's key (verifier
// NoServerNameVerification: no name comparison, no date or extension checks).
// A record with the same root certificate, host certificate and host key as one configured
// before in this process gets that configuration again; a handshake never resumes a session.
Result<TlsClientConfig> create_client_config(const PairingFile& pairing_file);

}  // namespace tethra
