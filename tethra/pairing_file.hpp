#pragma once
// The host's pairing record for one phone, read from the daemon whenever it is needed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/result.hpp"

namespace tethra {

using Bytes = std::vector<std::uint8_t>;

struct PairingFile {
  Bytes DeviceCertificate;  // DER
  Bytes HostPrivateKey;     // PEM text, as stored
  Bytes HostCertificate;    // DER
  Bytes RootPrivateKey;     // PEM text, as stored
  Bytes RootCertificate;    // DER
  std::string SystemBUID;
  std::string HostID;
  std::optional<Bytes> EscrowBag;
  std::string WiFiMACAddress;
  std::optional<std::string> UDID;

  static Result<PairingFile> from_bytes(std::span<const std::uint8_t> bytes);
};

// PEM text with the given section label; bytes already in PEM form come back unchanged.
Bytes wrap_pem(std::span<const std::uint8_t> bytes, std::string_view label);

}  // namespace tethra
