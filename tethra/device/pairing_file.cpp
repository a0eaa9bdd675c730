#include "tethra/device/pairing_file.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "tethra/base/base64.hpp"
#include "tethra/base/utf8.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra {
namespace {

// The code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_base64_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

struct TextScan {
  bool utf8 = true;
  bool only_base64_and_space = true;
};

TextScan scan(std::string_view text) {
  TextScan result;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = bytes::next_code_point(text, pos);
    if (!c) return {false, false};
    if (!is_base64_char(*c) && !is_unicode_whitespace(*c)) result.only_base64_and_space = false;
  }
  return result;
}

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The first section with the given label, base64-decoded.
std::expected<Bytes, PemError> decode_pem_section(std::span<const std::uint8_t> text, const char* label) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected(PemError{"PEM text too large"});
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::unexpected(PemError{"out of memory"});
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      char reason[256] = "no CERTIFICATE section";
      if (code != 0 && ERR_GET_REASON(code) != PEM_R_NO_START_LINE) ERR_error_string_n(code, reason, sizeof reason);
      return std::unexpected(PemError{reason});
    }
    std::unique_ptr<char, OpensslFree> name_owner(name);
    std::unique_ptr<char, OpensslFree> header_owner(header);
    std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
    if (std::strcmp(name, label) == 0) return Bytes(data, data + length);
  }
}

std::expected<Bytes, PemError> certificate_der(const Bytes& stored, const char* field) {
  auto der = decode_pem_section(wrap_pem(stored, "CERTIFICATE"), "CERTIFICATE");
  if (!der) return std::unexpected(PemError{std::string(field) + ": " + der.error().reason});
  return der;
}

template <typename T>
std::expected<T, std::string> required_field(const plist::Dictionary& d, std::string_view key, std::string_view type_name) {
  const plist::Value* v = d.get(key);
  if (!v) return std::unexpected("missing " + std::string(key));
  const T* typed = v->as<T>();
  if (!typed) return std::unexpected(std::string(key) + " is not " + std::string(type_name));
  return *typed;
}

template <typename T>
std::expected<std::optional<T>, std::string> optional_field(const plist::Dictionary& d, std::string_view key,
                                                      std::string_view type_name) {
  if (!d.contains(key)) return std::optional<T>();
  auto v = required_field<T>(d, key, type_name);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

std::expected<RawPairingFile, std::string> RawPairingFile::from_plist(const plist::Value& value) {
  const plist::Dictionary* d = value.as<plist::Dictionary>();
  if (!d) return std::unexpected("the record is not a dictionary");
  RawPairingFile raw;
  // Read in the record's field order, so the first problem reported is the first field's.
#define TETHRA_READ(field, type, type_name, read)                  \
  {                                                                \
    auto v = read<type>(*d, #field, type_name);                    \
    if (!v) return std::unexpected(std::move(v.error()));          \
    raw.field = std::move(*v);                                     \
  }
  TETHRA_READ(DeviceCertificate, plist::Data, "data", required_field)
  TETHRA_READ(HostPrivateKey, plist::Data, "data", required_field)
  TETHRA_READ(HostCertificate, plist::Data, "data", required_field)
  TETHRA_READ(RootPrivateKey, plist::Data, "data", required_field)
  TETHRA_READ(RootCertificate, plist::Data, "data", required_field)
  TETHRA_READ(SystemBUID, std::string, "a string", required_field)
  TETHRA_READ(HostID, std::string, "a string", required_field)
  TETHRA_READ(EscrowBag, plist::Data, "data", optional_field)
  TETHRA_READ(WiFiMACAddress, std::string, "a string", required_field)
  TETHRA_READ(UDID, std::string, "a string", optional_field)
#undef TETHRA_READ
  return raw;
}

std::expected<PairingFile, PemError> PairingFile::from_raw(RawPairingFile raw) {
  auto device = certificate_der(raw.DeviceCertificate, "DeviceCertificate");
  if (!device) return std::unexpected(device.error());
  auto host = certificate_der(raw.HostCertificate, "HostCertificate");
  if (!host) return std::unexpected(host.error());
  auto root = certificate_der(raw.RootCertificate, "RootCertificate");
  if (!root) return std::unexpected(root.error());
  PairingFile file;
  file.DeviceCertificate = std::move(*device);
  file.HostPrivateKey = std::move(raw.HostPrivateKey);
  file.HostCertificate = std::move(*host);
  file.RootPrivateKey = std::move(raw.RootPrivateKey);
  file.RootCertificate = std::move(*root);
  file.SystemBUID = std::move(raw.SystemBUID);
  file.HostID = std::move(raw.HostID);
  file.EscrowBag = std::move(raw.EscrowBag);
  file.WiFiMACAddress = std::move(raw.WiFiMACAddress);
  file.UDID = std::move(raw.UDID);
  return file;
}

Result<PairingFile> PairingFile::from_bytes(std::span<const std::uint8_t> bytes) {
  auto log = log::module<"tethra::lockdown::pairing_file">();
  auto value = plist::parse(bytes);
  std::expected<RawPairingFile, std::string> raw = std::unexpected(std::string());
  if (value) {
    raw = RawPairingFile::from_plist(*value);
  } else {
    raw = std::unexpected(value.error().reason);
  }
  if (!raw) {
    log->warn("Unable to convert bytes to raw pairing file: {}", raw.error());
    return fail(TethraError::unexpected_response("failed to parse raw pairing file from bytes"));
  }
  auto file = from_raw(std::move(*raw));
  if (!file) {
    log->warn("Unable to convert raw pairing file into pairing file: {}", file.error().reason);
    return fail(TethraError::unexpected_response("failed to convert raw pairing file into pairing file"));
  }
  return std::move(*file);
}

Bytes wrap_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  TextScan seen = scan(text);
  if (seen.utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos) {
    return Bytes(bytes.begin(), bytes.end());
  }

  std::string body;
  if (seen.utf8 && seen.only_base64_and_space) {
    // Only line breaks and spaces go; any other white space is left for the decoder to judge.
    for (char c : text)
      if (c != '\n' && c != '\r' && c != ' ') body += c;
  } else {
    body = tethra::bytes::base64_encode(bytes);
  }

  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  if (body.empty()) out += '\n';
  for (std::size_t at = 0; at < body.size(); at += 64) {
    out.append(body, at, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----";
  return Bytes(out.begin(), out.end());
}

}  // namespace tethra
