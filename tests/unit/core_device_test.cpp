/*
 * Checks the location-service client at three depths: splitting a version string, judging a
 * decoded reply, and a whole invocation over an in-memory connection. The fixture opens the client
 * on one end of the pair and plays the phone on the other. The tests queue the phone's messages
 * before they invoke, so the client finds them waiting when it reads. What the client sent is
 * recovered afterwards from the bytes it wrote and compared as header and object.
 */
#include "tethra/services/core_device/location_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

#include <asio/io_context.hpp>

#include "remote_xpc_test_support.hpp"
#include "stream_test_support.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "tethra/services/core_device/error.hpp"

namespace tethra::core_device {
namespace {

using rxpc_test::Bytes;
using K = TethraError::Kind;

// The text is split at the dots and a piece counts only if it reads as an unsigned 64-bit number;
// the others are dropped without failing the rest. "+5.06" gives 5 and 6, "-1.2" gives only 2, and
// "3a.4" gives only 4 because trailing letters spoil a piece. The largest 64-bit value is kept,
// while one more is dropped instead of wrapping to 0.
TEST(CoreDeviceVersion, KeepsTheNumericPieces) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> components;
  };
  const Case cases[] = {
      {"629.3", {629, 3}},
      {"1..x.7", {1, 7}},
      {"", {}},
      {"+5.06", {5, 6}},
      {"1.2.", {1, 2}},
      {"-1.2", {2}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615u}},
      {"3a.4", {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version_components(c.text), c.components);
  }
}

// A reply is judged in a fixed order: it must be a dictionary, then an output of any type means
// success, then an error is reported, and only a reply with neither key is called incomplete. The
// string row holds the very name of the output key, to show that the text of a root value is not
// searched.
TEST(CoreDeviceReply, Interpretation) {
  const plist::Value output(plist::Dictionary{{"done", true}});
  struct Case {
    const char* name;
    plist::Value reply;
    // Holds the expected success value; nullopt means the row must fail with the message below.
    std::optional<plist::Value> output;
    std::string message;
  };
  const plist::Value device_error(plist::Dictionary{{"NSLocalizedDescription", "Location simulation failed"},
                                                    {"code", -402653081}});
  const Case cases[] = {
      {"output", plist::Dictionary{{"CoreDevice.output", output}}, output, ""},
      {"output wins over error", plist::Dictionary{{"CoreDevice.error", "x"}, {"CoreDevice.output", output}}, output, ""},
      {"output of any type", plist::Dictionary{{"CoreDevice.output", "text"}}, plist::Value("text"), ""},
      {"array", plist::Array{output}, std::nullopt, "device response field `(root)` had an unexpected type or shape"},
      {"string", plist::Value("CoreDevice.output"), std::nullopt,
       "device response field `(root)` had an unexpected type or shape"},
      {"neither key", plist::Dictionary{{"other", 1}}, std::nullopt,
       "device response missing required field `CoreDevice.output`"},
      {"error", plist::Dictionary{{"CoreDevice.error", device_error}}, std::nullopt,
       "device returned an error: " + plist::to_debug_line(device_error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = interpret_reply(c.reply);
    if (c.output) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(*result, *c.output);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::CoreDevice);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(CoreDeviceReply, DeviceErrorShowsTheKeysAndValues) {
  auto result = interpret_reply(plist::Dictionary{
      {"CoreDevice.error", plist::Dictionary{{"NSLocalizedDescription", "Location simulation failed"}}}});
  ASSERT_FALSE(result);
  // The general error carries a typed detail, so a caller can tell an error the phone reported
  // from a malformed reply without parsing the message.
  ASSERT_TRUE(result.error().detail<CoreDeviceError>());
  EXPECT_EQ(result.error().detail<CoreDeviceError>()->kind, CoreDeviceErrorKind::DeviceError);
  EXPECT_NE(result.error().message().find("NSLocalizedDescription"), std::string::npos);
  EXPECT_NE(result.error().message().find("Location simulation failed"), std::string::npos);
}

// A location-service client on one end of an in-memory pair, its opening done.
class CoreDeviceInvoke : public ::testing::Test {
 protected:
  // The client takes over the first end of the pair, so from here on the tests use only the second
  // end and the control of the first. A failed assertion here keeps the test body from running
  // with an empty service.
  void SetUp() override {
    auto client = rxpc_test::connected_client(io, std::move(pair.first), true);
    ASSERT_TRUE(client);
    service.emplace(std::move(*client));
  }

  // Encodes the reply as the phone would and leaves it in the stream. A failed assertion returns
  // from this helper only; the test that called it goes on.
  void phone_replies(const plist::Value& reply) {
    auto object = xpc::XPCObject::from_plist(reply);
    ASSERT_TRUE(object);
    const Bytes bytes = rxpc_test::data_frame(xpc::reply_channel, rxpc_test::xpc_message(0x00020001, object->encode()));
    ASSERT_TRUE(test::run_coroutine(io, pair.second->write_all(bytes)));
  }

  void phone_sends_empty_dictionary() {
    const Bytes bytes = rxpc_test::data_frame(
        xpc::reply_channel, rxpc_test::xpc_message(0x00020001, rxpc_test::empty_dictionary_payload));
    ASSERT_TRUE(test::run_coroutine(io, pair.second->write_all(bytes)));
  }

  // Runs the invocation to its end before returning, which is why a test has to queue the phone's
  // reply before calling this.
  Result<plist::Value> set_location(double latitude, double longitude) {
    return test::run_coroutine(io, service->invoke_inner(std::string(simulate_location_feature),
                                                         std::string(set_simulated_location_action),
                                                         plist::Dictionary{{"latitude", latitude}, {"longitude", longitude}}));
  }

  // The requests sent after the opening, as the header bytes and the decoded object.
  std::vector<std::pair<Bytes, xpc::XPCObject>> requests() const {
    std::vector<std::pair<Bytes, xpc::XPCObject>> out;
    const auto sent = rxpc_test::data_written_on(pair.first_control.written(), xpc::root_channel);
    // The first two data payloads on the root channel belong to the opening, so the requests begin
    // at index 2.
    for (std::size_t i = 2; i < sent.size(); ++i) {
      // The first 24 bytes are the message header, and the encoded object follows them.
      auto object = xpc::XPCObject::decode(std::span(sent[i]).subspan(24));
      // A fatal assertion cannot be used in a function that returns a value. An object that does
      // not decode is recorded as a failure and replaced by an empty one, so the number of
      // requests stays right.
      EXPECT_TRUE(object) << object.error().debug();
      out.emplace_back(Bytes(sent[i].begin(), sent[i].begin() + 24), object ? *object : xpc::XPCObject());
    }
    return out;
  }

  // The order of these members matters: the pair is built from the executor of io, and destruction
  // runs backwards, so service and pair are gone before the context they use.
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  std::optional<CoreDeviceServiceClient> service;
};

const std::string& string_at(const xpc::XPCDictionary& dictionary, std::string_view key) {
  // Static, so that a reference to it can be returned. A missing key and a value of another type
  // both end here, and the caller's comparison then fails without a null pointer being read.
  static const std::string none;
  const auto* value = dictionary.get(key);
  const auto* text = value ? value->as<std::string>() : nullptr;
  return text ? *text : none;
}

TEST_F(CoreDeviceInvoke, SetLocationRequestAndReply) {
  // An empty dictionary comes ahead of the real reply and must be passed over. Taken as the reply,
  // it would fail for want of `CoreDevice.output`.
  phone_sends_empty_dictionary();
  phone_replies(plist::Dictionary{{"CoreDevice.output", plist::Dictionary{}}});
  auto result = set_location(48.8584, 2.2945);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, plist::Value(plist::Dictionary{}));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Flags AlwaysSet | DataFlag | WantingReply, identifier 1.
  EXPECT_EQ(Bytes(sent[0].first.begin(), sent[0].first.begin() + 8),
            (Bytes{0x92, 0x0B, 0xB0, 0x29, 0x01, 0x01, 0x01, 0x00}));
  // The identifier fills the last eight of the 24 header bytes, lowest byte first. The eight bytes
  // before it are not compared.
  EXPECT_EQ(Bytes(sent[0].first.begin() + 16, sent[0].first.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  const xpc::XPCDictionary* request = sent[0].second.to_dictionary();
  ASSERT_NE(request, nullptr);
  std::vector<std::string> keys;
  for (const auto& entry : *request) keys.push_back(entry.first);
  // The comparison includes the order. The expected list is not alphabetical, so the keys must go
  // out in the order in which the request adds them.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "CoreDevice.CoreDeviceDDIProtocolVersion", "CoreDevice.action", "CoreDevice.coreDeviceVersion",
                      "CoreDevice.deviceIdentifier", "CoreDevice.featureIdentifier", "CoreDevice.input",
                      "CoreDevice.invocationIdentifier", "CoreDevice.actionIdentifier"}));
  EXPECT_EQ(*request->get("CoreDevice.CoreDeviceDDIProtocolVersion"), xpc::XPCObject::int64(2));
  EXPECT_EQ(*request->get("CoreDevice.action"), xpc::XPCObject(xpc::XPCDictionary{}));
  // "629.3" splits into 629 and 3, hence a count of 2. The integer types are part of the check:
  // the count is signed and the components are unsigned.
  EXPECT_EQ(*request->get("CoreDevice.coreDeviceVersion"),
            xpc::XPCObject(xpc::XPCDictionary{
                {"originalComponentsCount", xpc::XPCObject::int64(2)},
                {"components", xpc::XPCObject(xpc::XPCArray{xpc::XPCObject::uint64(629), xpc::XPCObject::uint64(3)})},
                {"stringValue", xpc::XPCObject("629.3")},
            }));
  EXPECT_EQ(string_at(*request, "CoreDevice.featureIdentifier"), "com.apple.coredevice.feature.simulatelocation");
  EXPECT_EQ(string_at(*request, "CoreDevice.actionIdentifier"), "com.apple.coredevice.action.setsimulatedlocation");
  EXPECT_EQ(*request->get("CoreDevice.input"),
            xpc::XPCObject(xpc::XPCDictionary{{"latitude", xpc::XPCObject::real(48.8584)},
                                              {"longitude", xpc::XPCObject::real(2.2945)}}));
}

TEST_F(CoreDeviceInvoke, EveryInvocationHasFreshIdentifiers) {
  // Both replies are queued up front; each invocation must consume exactly one, so the outputs
  // come back as 1 and then 2.
  phone_replies(plist::Dictionary{{"CoreDevice.output", 1}});
  phone_replies(plist::Dictionary{{"CoreDevice.output", 2}});
  ASSERT_EQ(set_location(1, 2), plist::Value(1));
  ASSERT_EQ(set_location(1, 2), plist::Value(2));

  // A random UUID has 4 as its version digit and one of 8, 9, a or b as its variant digit. Only
  // lower-case hex is accepted.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> identifiers;
  for (const auto& [header, object] : requests()) {
    for (const char* key : {"CoreDevice.deviceIdentifier", "CoreDevice.invocationIdentifier"}) {
      const std::string& text = string_at(*object.to_dictionary(), key);
      EXPECT_TRUE(std::regex_match(text, uuid_v4)) << text;
      identifiers.push_back(text);
    }
  }
  // Two requests with two identifiers each. The device identifier is also drawn anew for every
  // call, so all four must differ.
  ASSERT_EQ(identifiers.size(), 4u);
  // std::unique only finds equal neighbours, so the list is sorted first; it returns the end when
  // nothing was repeated.
  std::sort(identifiers.begin(), identifiers.end());
  EXPECT_EQ(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
}

// An array is not a valid reply root, and the invocation must hand on the same error that
// interpret_reply gives for it.
TEST_F(CoreDeviceInvoke, PhoneErrorsReachTheCaller) {
  phone_replies(plist::Array{});
  auto result = set_location(1, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device response field `(root)` had an unexpected type or shape");
}

// A plist date cannot be converted for the request. No reply is queued, so the call has to fail by
// itself, and the empty request list shows that the conversion comes before the first write.
TEST_F(CoreDeviceInvoke, InputWithoutXpcFormIsRefusedBeforeSending) {
  auto result = test::run_coroutine(io, service->invoke_inner(std::string(simulate_location_feature),
                                                              std::string(clear_simulated_location_action),
                                                              plist::Dictionary{{"when", plist::Date{1.0}}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tethra::core_device
