#pragma once
// The host's pairing record for one phone, read from the daemon whenever it is needed.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/base/bytes.hpp"
#include "tethra/base/result.hpp"
#include "tethra/plist/value.hpp"

namespace tethra {

// Why a certificate of the record did not decode.
struct PemError {
  std::string reason;
};

// The record as the daemon stores it. The certificates may be PEM text, bare base64 text or DER.
struct RawPairingFile {
  Bytes DeviceCertificate;
  Bytes HostPrivateKey;
  Bytes HostCertificate;
  Bytes RootPrivateKey;
  Bytes RootCertificate;
  std::string SystemBUID;
  std::string HostID;
  std::optional<Bytes> EscrowBag;
  std::string WiFiMACAddress;
  std::optional<std::string> UDID;

  // Reads the keys of a property-list dictionary; the error names the key that is missing or
  // holds the wrong type. Other keys are ignored.
  static std::expected<RawPairingFile, std::string> from_plist(const plist::Value& value);
};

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
  // Brings the three certificates to DER; the keys stay PEM text.
  static std::expected<PairingFile, PemError> from_raw(RawPairingFile raw);
};

// PEM text with the given section label; bytes already in PEM form come back unchanged.
Bytes wrap_pem(std::span<const std::uint8_t> bytes, std::string_view label);

}  // namespace tethra
