#include <gtest/gtest.h>

#include "lockdown_test_support.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "log_capture.hpp"

namespace tethra::lockdown {
namespace {

using plist::Dictionary;
using test::Bytes;
using test::run;
using K = TethraError::Kind;

// Fills just the two identifiers that a StartSession request carries; the other fields keep their
// defaults, so this record can't serve a test that gets as far as TLS.
PairingFile pairing_file_with_ids() {
  PairingFile file;
  file.HostID = "HOST-ID";
  file.SystemBUID = "SYSTEM-BUID";
  return file;
}

TEST(LockdownClient, LegacyFlagFromProductVersion) {
  struct Case {
    std::string name;
    plist::Value version;
    bool legacy;
  };
  // Legacy means a major number below 5, taken from the text before the first dot or from the
  // whole text if there is none. Whatever can't be read as such a number counts as current: a bare
  // sign, a leading space, trailing letters, or 300, which is above the limit of 255. The value
  // has to be a string, so the text "4" is legacy and the integer 4 is not.
  const Case cases[] = {
      {"current", "17.4.1", false}, {"old", "4.3", true},          {"no dot", "10", false},
      {"no dot, old", "4", true},   {"zero", "0.1", true},         {"five", "5.0", false},
      {"plus sign", "+4.1", true},  {"only a sign", "+.1", false},  {"no digits", "abc", false},
      {"empty", "", false},         {"above 255", "300.1", false}, {"255", "255.0", false},
      {"minus", "-4.1", false},     {"trailing letter", "4a.1", false},
      {"leading space", " 4.1", false}, {"an integer", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_legacy_product_version(c.version), c.legacy);
  }
}

TEST(LockdownClient, RequestsInWireOrder) {
  EXPECT_EQ(session_request("trovia", pairing_file_with_ids()),
            (Dictionary{{"Label", "trovia"}, {"Request", "StartSession"}, {"HostID", "HOST-ID"}, {"SystemBUID", "SYSTEM-BUID"}}));
  // An absent key or domain is left out of the request altogether, not sent as an empty entry.
  EXPECT_EQ(value_request("trovia", std::nullopt, std::nullopt), (Dictionary{{"Label", "trovia"}, {"Request", "GetValue"}}));
  EXPECT_EQ(value_request("trovia", "DeveloperModeStatus", "com.apple.security.mac.amfi"),
            (Dictionary{{"Label", "trovia"},
                        {"Request", "GetValue"},
                        {"Key", "DeveloperModeStatus"},
                        {"Domain", "com.apple.security.mac.amfi"}}));
  EXPECT_EQ(value_request("trovia", std::nullopt, "com.apple.x"),
            (Dictionary{{"Label", "trovia"}, {"Request", "GetValue"}, {"Domain", "com.apple.x"}}));
  // Unlike the session and value requests, a service request carries no Label.
  EXPECT_EQ(service_request("com.apple.amfi.lockdown", std::nullopt),
            (Dictionary{{"Request", "StartService"}, {"Service", "com.apple.amfi.lockdown"}}));
  EXPECT_EQ(service_request("svc", Bytes{1, 2}),
            (Dictionary{{"Request", "StartService"}, {"Service", "svc"}, {"EscrowBag", plist::Data{1, 2}}}));
}

TEST(LockdownClient, SessionReplies) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::optional<std::string> failure;
  };
  // The flag has to be a real boolean: the integer 1 is reported as missing, while a boolean false
  // gets a message of its own.
  const Case cases[] = {
      {"enabled", {{"EnableSessionSSL", true}, {"SessionID", "x"}}, std::nullopt},
      {"missing", {{"SessionID", "x"}}, "missing EnableSessionSSL in StartSession response"},
      {"not a boolean", {{"EnableSessionSSL", 1}}, "missing EnableSessionSSL in StartSession response"},
      {"false", {{"EnableSessionSSL", false}}, "EnableSessionSSL is false in StartSession response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_session_reply(c.reply);
    if (!c.failure) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(result.error().text(), *c.failure);
  }
}

TEST(LockdownClient, ValueReplies) {
  // A reply that names the key but brings no Value is a failure, not an empty result.
  const auto missing = value_from_reply({{"Key", "DeviceName"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing Value in GetValue response");

  // Value may be any plist type; a dictionary comes back whole.
  const Dictionary nested{{"A", 1}};
  const auto dict = value_from_reply({{"Value", nested}});
  ASSERT_TRUE(dict);
  EXPECT_EQ(*dict, plist::Value(nested));
}

TEST(LockdownClient, ServiceReplies) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::variant<ServiceEndpoint, std::string> expected;
    std::string error_log;
  };
  const std::string missing = "missing Port in StartService response";
  const std::string negative = "Port is not an unsigned integer in StartService response";
  const Case cases[] = {
      {"plain", {{"Port", 62001}}, ServiceEndpoint{62001, false}, ""},
      {"tls", {{"Port", 62001}, {"EnableServiceSSL", true}}, ServiceEndpoint{62001, true}, ""},
      {"tls flag not a boolean", {{"Port", 1}, {"EnableServiceSSL", "yes"}}, ServiceEndpoint{1, false}, ""},
      {"low 16 bits", {{"Port", 65537}}, ServiceEndpoint{1, false}, ""},
      {"largest", {{"Port", std::uint64_t{0xFFFFFFFFFFFFFFFF}}}, ServiceEndpoint{65535, false}, ""},
      {"string", {{"Port", "62001"}}, missing, "Response didn't contain an integer port"},
      {"missing", {{"Service", "x"}}, missing, "Response didn't contain an integer port"},
      {"negative", {{"Port", -1}}, negative, "Port isn't an unsigned integer!"},
      {"zero", {{"Port", 0}}, std::string("Port 0 in StartService response"), "StartService response named port 0"},
      {"zero in the low 16 bits", {{"Port", 65536}}, std::string("Port 0 in StartService response"),
       "StartService response named port 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const auto result = service_from_reply(c.reply);
    if (const auto* endpoint = std::get_if<ServiceEndpoint>(&c.expected)) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *endpoint);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), std::get<std::string>(c.expected));
      EXPECT_TRUE(logs.contains("error " + c.error_log));
    }
  }
}

TEST(LockdownClient, GetValueOverTheWire) {
  auto script = test::script_of(test::frame({{"Key", "DeviceName"}, {"Value", "Bob"}}));
  test::FakeProvider provider({script});
  auto value = run([&]() -> asio::awaitable<Result<plist::Value>> {
    auto client = co_await LockdownClient::connect(provider);
    if (!client) co_return fail(client.error());
    co_return co_await client->get_value("DeviceName", std::nullopt);
  }());
  ASSERT_TRUE(value) << value.error().debug();
  EXPECT_EQ(*value, plist::Value("Bob"));
  EXPECT_EQ(provider.ports, std::vector<std::uint16_t>{62078});
  EXPECT_EQ(script->written(), test::frame({{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "DeviceName"}}));
}

TEST(LockdownClient, GetValueAtEverySplitAndEveryFailure) {
  const Bytes reply = test::frame({{"Value", 5}});
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto script = test::script_of(reply);
    script->first_read = cut;
    LockdownClient client(Tethra(test::scripted_stream(script), "trovia"));
    const auto value = run(client.get_value("K", std::nullopt));
    ASSERT_TRUE(value) << value.error().debug();
    EXPECT_EQ(*value, plist::Value(5));
  }
  // Every operation of a clean run (writes, flush, reads) in turn fails.
  auto clean = test::script_of(reply);
  LockdownClient probe(Tethra(test::scripted_stream(clean), "trovia"));
  ASSERT_TRUE(run(probe.get_value("K", std::nullopt)));
  ASSERT_GE(clean->operations(), 3);
  for (int step = 0; step < clean->operations(); ++step) {
    SCOPED_TRACE(step);
    auto script = test::script_of(reply);
    script->fail_operation = step;
    LockdownClient client(Tethra(test::scripted_stream(script), "trovia"));
    const auto value = run(client.get_value("K", std::nullopt));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), K::Socket);
  }
}

TEST(LockdownClient, PhoneErrorsComeBackUnchanged) {
  struct Case {
    std::string name;
    Dictionary reply;
    K kind;
  };
  const Case cases[] = {
      {"not trusted", {{"Error", "InvalidHostID"}}, K::InvalidHostID},
      {"locked", {{"Error", "DeviceLocked"}, {"Port", 1}}, K::DeviceLocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = test::script_of(test::frame(c.reply));
    LockdownClient client(Tethra(test::scripted_stream(script), "trovia"));
    const auto endpoint = run(client.start_service_with_escrow("com.apple.amfi.lockdown", std::nullopt));
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().kind(), c.kind);
  }
}

TEST(LockdownClient, StartServiceSendsOnlyRequestAndService) {
  auto script = test::script_of(test::frame({{"Port", 62001}}));
  LockdownClient client(Tethra(test::scripted_stream(script), "trovia"));
  const auto endpoint = run(client.start_service_with_escrow("com.apple.amfi.lockdown", std::nullopt));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, (ServiceEndpoint{62001, false}));
  const auto sent = test::written_frames(script->written());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Dictionary{{"Request", "StartService"}, {"Service", "com.apple.amfi.lockdown"}}));
}

TEST(LockdownClient, SessionSurvivesARefusedVersionQuery) {
  // The version is refused; the session reply then decides.
  struct Case {
    std::string name;
    Dictionary session_reply;
    std::string failure;
  };
  const Case cases[] = {
      {"missing flag", {{"SessionID", "s"}}, "missing EnableSessionSSL in StartSession response"},
      {"flag false", {{"EnableSessionSSL", false}}, "EnableSessionSSL is false in StartSession response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = test::script_of(test::frames({{{"Error", "GetProhibited"}}, c.session_reply}));
    LockdownClient client(Tethra(test::scripted_stream(script), "trovia"));
    const auto session = run(client.start_session(pairing_file_with_ids()));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.failure);
    const auto sent = test::written_frames(script->written());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Dictionary{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "ProductVersion"}}));
    EXPECT_EQ(sent[1], session_request("trovia", pairing_file_with_ids()));
  }
}

TEST(LockdownClient, SessionNeedsAConnection) {
  // A null stream stands for a client without a connection; it has to be reported as an error, not
  // dereferenced.
  LockdownClient client(Tethra(nullptr, "trovia"));
  const auto session = run(client.start_session(pairing_file_with_ids()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), K::NoEstablishedConnection);
}

TEST(LockdownClient, OpenServiceStopsAtTheFirstFailure) {
  // No pairing record: the procedure ends after connecting, before any request.
  auto script = test::script_of({});
  test::FakeProvider provider({script});
  const auto service = run(open_service(provider, "com.apple.amfi.lockdown"));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().text(), "no pairing record");
  EXPECT_EQ(provider.ports, std::vector<std::uint16_t>{62078});
  EXPECT_EQ(provider.pairing_file_reads, 1);
  EXPECT_TRUE(script->written().empty());

  // The daemon refuses the lockdown port.
  test::FakeProvider refusing({});
  const auto refused = run(open_service(refusing, "com.apple.amfi.lockdown"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device refused connection");
  EXPECT_EQ(refusing.pairing_file_reads, 0);
}

}  // namespace
}  // namespace tethra::lockdown
