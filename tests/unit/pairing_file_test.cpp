#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection_test_support.hpp"
#include "test_certs.hpp"
#include "tethra/base/base64.hpp"
#include "tethra/device/pairing_file.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string base64(const Bytes& bytes) { return tethra::bytes::base64_encode(bytes); }

// A pairing record as the daemon would hand it over, written as an XML property list by hand.
struct Record {
  // Kept in insertion order. The element is pasted into the XML unescaped, so it has to be
  // well-formed markup with its own tags.
  std::vector<std::pair<std::string, std::string>> entries;  // key, XML element

  static std::string data(const Bytes& bytes) { return "<data>" + base64(bytes) + "</data>"; }
  static std::string string(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

  // Replaces in place, so a test can overwrite a valid entry of the full record without creating a
  // duplicate key.
  void set(const std::string& key, std::string element) {
    for (auto& e : entries)
      if (e.first == key) {
        e.second = std::move(element);
        return;
      }
    entries.emplace_back(key, std::move(element));
  }
  // An absent key is no error: with a misspelt name the test would go on with the full record.
  void erase(const std::string& key) { std::erase_if(entries, [&](auto& e) { return e.first == key; }); }

  Bytes bytes() const {
    std::string body = "<dict>\n";
    for (const auto& [key, element] : entries) body += "\t<key>" + key + "</key>\n\t" + element + "\n";
    body += "</dict>";
    return bytes_of(test::xml_plist(body));
  }
};

struct Material {
  // The expected DER and keys in a test come from the same instance as its record, so both sides
  // of a comparison share one set of certificates.
  test::PairingMaterial certs = test::make_pairing_material();

  // The form decides how the three certificates are stored, with raw DER as the default. It is a
  // plain function pointer, so a lambda passed here cannot capture anything.
  Record record(std::string (*certificate_form)(const test::TestCert&) = [](const test::TestCert& c) {
    return Record::data(c.der());
  }) const {
    Record r;
    r.set("DeviceCertificate", certificate_form(certs.device));
    // Private keys are stored as PEM text whatever form the certificates take.
    r.set("HostPrivateKey", Record::data(bytes_of(certs.host.key_pem())));
    r.set("HostCertificate", certificate_form(certs.host));
    r.set("RootPrivateKey", Record::data(bytes_of(certs.root.key_pem())));
    r.set("RootCertificate", certificate_form(certs.root));
    r.set("SystemBUID", Record::string("30A9B0D6-5B5C-4B3A-9E5C-2D7C1A1E2F3B"));
    r.set("HostID", Record::string("5F3C1C52-94D8-4E5C-8B7B-1A2B3C4D5E6F"));
    r.set("EscrowBag", Record::data({1, 2, 3, 4}));
    r.set("WiFiMACAddress", Record::string("aa:bb:cc:dd:ee:ff"));
    r.set("UDID", Record::string("00008110-000A1B2C3D4E5F60"));
    return r;
  }
};

// Base64 text in lines of 76 characters with CR LF line ends, stored as data.
std::string base64_crlf_76(const test::TestCert& c) {
  std::string flat = base64(c.der());
  std::string wrapped;
  // substr stops at the end of the text, so the last line may be shorter, and it too ends in CR
  // LF.
  for (std::size_t at = 0; at < flat.size(); at += 76) wrapped += flat.substr(at, 76) + "\r\n";
  return Record::data(bytes_of(wrapped));
}

// Record::data puts its own base64 layer around the PEM text. The property-list parser removes
// that layer, and what PairingFile then has to decode is the text, not DER.
std::string pem_text(const test::TestCert& c) { return Record::data(bytes_of(c.cert_pem())); }

TEST(PairingFile, EveryCertificateFormDecodesToTheSameDer) {
  Material m;
  struct Case {
    const char* name;
    std::string (*form)(const test::TestCert&);
  };
  const Case cases[] = {
      {"raw DER", [](const test::TestCert& c) { return Record::data(c.der()); }},
      {"base64 text in 76-character CR LF lines", base64_crlf_76},
      {"PEM text as stored", pem_text},
      {"base64 text on one line", [](const test::TestCert& c) { return Record::data(bytes_of(base64(c.der()))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = PairingFile::from_bytes(m.record(c.form).bytes());
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(file->DeviceCertificate, m.certs.device.der());
    EXPECT_EQ(file->HostCertificate, m.certs.host.der());
    EXPECT_EQ(file->RootCertificate, m.certs.root.der());
    EXPECT_EQ(text_of(file->HostPrivateKey), m.certs.host.key_pem());  // keys stay as stored
    EXPECT_EQ(text_of(file->RootPrivateKey), m.certs.root.key_pem());
    EXPECT_EQ(file->SystemBUID, "30A9B0D6-5B5C-4B3A-9E5C-2D7C1A1E2F3B");
    EXPECT_EQ(file->HostID, "5F3C1C52-94D8-4E5C-8B7B-1A2B3C4D5E6F");
    EXPECT_EQ(file->EscrowBag, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(file->WiFiMACAddress, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(file->UDID, "00008110-000A1B2C3D4E5F60");
  }
}

TEST(PairingFile, OptionalKeysMayBeMissingAndExtraKeysAreIgnored) {
  Material m;
  Record r = m.record();
  r.erase("EscrowBag");
  r.erase("UDID");
  r.set("SomethingNew", "<integer>7</integer>");
  // A key that merely starts with a known name must not be taken for HostCertificate, which is
  // compared below.
  r.set("HostCertificateExtra", "<array/>");
  auto file = PairingFile::from_bytes(r.bytes());
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_FALSE(file->EscrowBag);
  EXPECT_FALSE(file->UDID);
  EXPECT_EQ(file->HostCertificate, m.certs.host.der());
}

TEST(PairingFile, RecordsThatDoNotParse) {
  Material m;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto without = [&](const char* key) {
    Record r = m.record();
    r.erase(key);
    return r.bytes();
  };
  // Overwrites one entry of an otherwise complete record, so the failure can be put down to that
  // entry.
  auto with = [&](const char* key, std::string element) {
    Record r = m.record();
    r.set(key, std::move(element));
    return r.bytes();
  };
  // An optional key is forgiven when absent but not when its type is wrong, which is why EscrowBag
  // as a string and UDID as an integer fail. A certificate given as a string element also fails at
  // this first step, before its content is decoded.
  const Case cases[] = {
      {"missing WiFiMACAddress", without("WiFiMACAddress")},
      {"missing HostPrivateKey", without("HostPrivateKey")},
      {"missing RootCertificate", without("RootCertificate")},
      {"HostID as data", with("HostID", Record::data({1}))},
      {"DeviceCertificate as a string", with("DeviceCertificate", Record::string("MIIB"))},
      {"EscrowBag present with the wrong type", with("EscrowBag", Record::string("bag"))},
      {"UDID present with the wrong type", with("UDID", "<integer>1</integer>")},
      {"not a property list", bytes_of("PairRecord")},
      {"a property list that is not a dictionary", bytes_of(test::xml_plist("<array/>"))},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = PairingFile::from_bytes(c.bytes);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), TethraError::Kind::UnexpectedResponse);
    EXPECT_EQ(file.error().text(), "failed to parse raw pairing file from bytes");
  }
}

TEST(PairingFile, CertificatesThatDoNotDecode) {
  Material m;
  struct Case {
    const char* name;
    std::string element;
  };
  // These are data elements of the right type, so they pass the first step and fail in the
  // conversion. QUJDR has five characters: QUJD is a full group of four, and the single R left
  // over carries six bits, too few for a byte.
  const Case cases[] = {
      {"PEM lines around a body that is not base64",
       Record::data(bytes_of("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"))},
      {"PEM text of another kind only",
       Record::data(bytes_of("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"))},
      {"base64 text of a length no encoder writes", Record::data(bytes_of("QUJDR"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = m.record();
    r.set("HostCertificate", c.element);
    auto file = PairingFile::from_bytes(r.bytes());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), TethraError::Kind::UnexpectedResponse);
    EXPECT_EQ(file.error().text(), "failed to convert raw pairing file into pairing file");
  }
}

TEST(PairingFile, WarningsNameTheStepThatFailed) {
  // The capture has to exist before from_bytes runs, or the warning would be missed.
  test::LogCapture capture;
  Material m;
  Record r = m.record();
  r.erase("WiFiMACAddress");
  ASSERT_FALSE(PairingFile::from_bytes(r.bytes()));
  // The log names the missing key, while the returned error keeps to a general text.
  EXPECT_NE(capture.all().find("Unable to convert bytes to raw pairing file: missing WiFiMACAddress"), std::string::npos)
      << capture.all();
  // The record's private keys never reach the log.
  EXPECT_EQ(capture.all().find("PRIVATE KEY"), std::string::npos);
}

TEST(WrapPem, BuildsPemTextFromAnyCertificateForm) {
  Bytes hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(0x80 + i);  // not UTF-8
  std::string hundred_b64 = base64(hundred);
  // Base64 writes four characters for every three bytes begun: 100 bytes make 34 groups and so 136
  // characters. The substr calls below rely on that length.
  ASSERT_EQ(hundred_b64.size(), 136u);

  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // The input takes one of three ways. Text with both a begin and an end line is returned as it
  // is, text that counts as base64 loses line feeds, carriage returns and spaces, and the rest is
  // encoded as DER. In hi! the exclamation mark is no base64 character, so the three bytes are
  // encoded to aGkh.
  const Case cases[] = {
      {"100 bytes of DER: 136 characters in lines of 64, 64 and 8", hundred,
       "-----BEGIN CERTIFICATE-----\n" + hundred_b64.substr(0, 64) + "\n" + hundred_b64.substr(64, 64) + "\n" +
           hundred_b64.substr(128) + "\n-----END CERTIFICATE-----"},
      {"empty input: one empty body line", {}, "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
      {"base64 text: line feeds, carriage returns and spaces go", bytes_of("QU JD\r\nREVG\n"),
       "-----BEGIN CERTIFICATE-----\nQUJDREVG\n-----END CERTIFICATE-----"},
      {"base64 text: a tab stays", bytes_of("QUJD\tREVG"), "-----BEGIN CERTIFICATE-----\nQUJD\tREVG\n-----END CERTIFICATE-----"},
      {"base64 text: a no-break space stays", bytes_of("QUJD\xc2\xa0REVG"),
       "-----BEGIN CERTIFICATE-----\nQUJD\xc2\xa0REVG\n-----END CERTIFICATE-----"},
      {"text with other characters is encoded", bytes_of("hi!"), "-----BEGIN CERTIFICATE-----\naGkh\n-----END CERTIFICATE-----"},
      {"one byte gets two padding characters", {0xff}, "-----BEGIN CERTIFICATE-----\n/w==\n-----END CERTIFICATE-----"},
      {"PEM text comes back unchanged", bytes_of("junk -----BEGIN X-----\nAA\n-----END X----- junk"),
       "junk -----BEGIN X-----\nAA\n-----END X----- junk"},
      {"begin line alone is not PEM", bytes_of("-----BEGIN"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = text_of(wrap_pem(c.input, "CERTIFICATE"));
    // An empty expectation marks the case of the lone begin line, where the start of the output is
    // checked. The ten characters of -----BEGIN are encoded as if they were DER, which gives the
    // sixteen on the body line.
    if (c.expected.empty()) {
      EXPECT_TRUE(out.starts_with("-----BEGIN CERTIFICATE-----\nLS0tLS1CRUdJTg==\n")) << out;
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace tethra
