// What a debug line may show of a property list: secrets go, everything else stays as it was.
#include <gtest/gtest.h>

#include "tethra/plist/redact.hpp"

namespace tethra::plist {
namespace {

TEST(PlistRedact, ReplacesSecretKeysAndPemKeysAtAnyDepthAndKeepsTheRest) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
  const Dictionary reply{
      {"DeviceList", Array{Dictionary{{"RootPrivateKey", Data{1}}, {"DeviceID", 3}}}},
      {"EscrowBag", Data{2}},
      {"PairRecordData", Data{3}},
      {"ApImg4Ticket", Data{4}},
      {"Command", "MountImage"},
      {"ImageSignature", Data{5}},
      {"Notes", Array{Value(pem), Value(Data(pem.begin(), pem.end())), Value(certificate)}},
      {"Number", 0}};
  const Dictionary expected{
      {"DeviceList", Array{Dictionary{{"RootPrivateKey", "<redacted>"}, {"DeviceID", 3}}}},
      {"EscrowBag", "<redacted>"},
      {"PairRecordData", "<redacted>"},
      {"ApImg4Ticket", "<redacted>"},
      {"Command", "MountImage"},
      {"ImageSignature", "<redacted>"},
      {"Notes", Array{Value("<redacted>"), Value("<redacted>"), Value(certificate)}},
      {"Number", 0}};
  EXPECT_EQ(redact_secrets(Value(reply)), Value(expected));
  EXPECT_EQ(to_redacted_debug_string(Value(reply)).find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace tethra::plist
