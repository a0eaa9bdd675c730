#include "tethra/base/errors.hpp"

#include <gtest/gtest.h>

#include "tethra/device/connection.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/usbmuxd/error.hpp"
#include "tethra/xpc/error.hpp"
#include "tethra/services/core_device/error.hpp"
#include "tethra/services/cd_tunnel_error.hpp"

namespace tethra {
namespace {

using K = TethraError::Kind;

TEST(TethraError, DisplayTexts) {
  struct Case {
    TethraError error;
    std::string text;
  };
  const Case cases[] = {
      {K::Socket, "device socket io failed"},
      {K::Timeout, "Operation Timeout"},
      {K::InvalidHostID, "device does not have pairing file"},
      {K::DeveloperModeNotEnabled, "Developer mode is not enabled"},
      {TethraError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3"},
      {TethraError::unexpected_response("missing Value in GetValue response"),
       "unexpected response from device: missing Value in GetValue response"},
      {TethraError::unknown_error_type("E (D)"), "unknown error `E (D)` returned from device"},
      {TethraError::internal_error("No context"), "internal error"},
      {TethraError::http("boom"), "HTTP request failed: boom"},
      {to_error(*UsbmuxdError::from_code(6)), "usb bad version"},
      {to_error(UsbmuxdError{UsbmuxdErrorKind::MissingField, "DeviceID"}), "request missing required field: DeviceID"},
      {to_error(CdTunnelError::SizeMismatch), "proclaimed packet size does not match actual size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(TethraError, XpcAndCoreDeviceTextsAreTheirOwnMessages) {
  struct Case {
    std::string name;
    TethraError error;
    std::string text;
  };
  using X = XpcErrorKind;
  using C = CoreDeviceErrorKind;
  const Case cases[] = {
      {"unknown frame", to_error(XpcError{X::UnknownFrame, 10, {}}), "unknown http frame type: 10"},
      {"unknown setting", to_error(XpcError{X::UnknownHttpSetting, 65535, {}}), "unknown http setting type: 65535"},
      {"stream id", to_error(XpcError{X::UninitializedStreamId, 0, {}}), "uninitialized stream ID"},
      {"xpc type", to_error(XpcError{X::UnknownXpcType, 24576, {}}), "unknown XPC type: 24576"},
      {"malformed", to_error(XpcError{X::MalformedXpc, 0, {}}), "malformed XPC message"},
      {"magic", to_error(XpcError{X::InvalidXpcMagic, 0, {}}), "invalid XPC magic"},
      {"version", to_error(XpcError{X::UnexpectedXpcVersion, 0, {}}), "unexpected XPC version"},
      {"c string", to_error(XpcError{X::InvalidCString, 0, {}}), "invalid C string"},
      {"reset", to_error(XpcError{X::HttpStreamReset, 0, {}}), "stream reset"},
      {"go away", to_error(XpcError{X::HttpGoAway, 0, "bye"}), "go away packet received: bye"},
      {"device error", to_error(CoreDeviceError{C::DeviceError, "Dictionary({})"}),
       "device returned an error: Dictionary({})"},
      {"missing field", to_error(CoreDeviceError{C::MissingField, "CoreDevice.output"}),
       "device response missing required field `CoreDevice.output`"},
      {"malformed field", to_error(CoreDeviceError{C::MalformedField, "CoreDevice.error"}),
       "device response field `CoreDevice.error` had an unexpected type or shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_EQ(to_error(XpcError{X::UnknownXpcType, 4097, {}}).debug(), "Xpc(UnknownXpcType(4097))");
  EXPECT_EQ(to_error(CoreDeviceError{C::MissingField, "k"}).debug(), "CoreDevice(MissingField(\"k\"))");
}

TEST(TethraError, DebugFormNamesVariantAndPayload) {
  EXPECT_EQ(TethraError::unexpected_response("missing Value in GetValue response").debug(),
            "UnexpectedResponse(\"missing Value in GetValue response\")");
  EXPECT_EQ(TethraError(K::DeviceLocked).debug(), "DeviceLocked");
  EXPECT_EQ(to_error(CdTunnelError::SizeMismatch).debug(), "CdTunnel(SizeMismatch)");
  EXPECT_EQ(to_error(*UsbmuxdError::from_code(3)).debug(), "Usbmuxd(ConnectionRefused)");
}

TEST(TethraError, ProtocolDetailIsReadBackOnlyAsItsOwnType) {
  const TethraError usbmuxd = to_error(UsbmuxdError{UsbmuxdErrorKind::MissingField, "DeviceID"});
  ASSERT_TRUE(usbmuxd.detail<UsbmuxdError>());
  EXPECT_EQ(usbmuxd.detail<UsbmuxdError>()->text, "DeviceID");
  EXPECT_FALSE(usbmuxd.detail<XpcError>());
  EXPECT_FALSE(TethraError(K::Timeout).detail<UsbmuxdError>());
  const TethraError copy = usbmuxd;
  EXPECT_EQ(copy.message(), "request missing required field: DeviceID");
}

// A cause rides along with the error and its copies; what the error shows stays its own.
TEST(TethraError, ACauseTravelsWithTheErrorAndChangesNoText) {
  const TethraError plain = TethraError::socket(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(plain.cause(), nullptr);
  const TethraError caused = TethraError(plain).with_cause("No proxy answers at 127.0.0.1:1");
  ASSERT_NE(caused.cause(), nullptr);
  EXPECT_EQ(*caused.cause(), "No proxy answers at 127.0.0.1:1");
  EXPECT_EQ(caused.message(), plain.message());
  EXPECT_EQ(caused.debug(), plain.debug());
  const TethraError copy = caused;
  ASSERT_NE(copy.cause(), nullptr);
  EXPECT_EQ(*copy.cause(), "No proxy answers at 127.0.0.1:1");
}

TEST(TethraError, UsbmuxdResultCodes) {
  EXPECT_EQ(UsbmuxdError::from_code(1)->kind, UsbmuxdErrorKind::BadCommand);
  EXPECT_EQ(UsbmuxdError::from_code(2)->kind, UsbmuxdErrorKind::BadDevice);
  EXPECT_EQ(UsbmuxdError::from_code(3)->kind, UsbmuxdErrorKind::ConnectionRefused);
  EXPECT_EQ(UsbmuxdError::from_code(6)->kind, UsbmuxdErrorKind::BadVersion);
  // A code outside the known ones gives an empty result, not a catch-all kind, so the caller has
  // to handle it. The known codes are not contiguous: 4 lies between 3 and 6 and has no meaning
  // here.
  EXPECT_FALSE(UsbmuxdError::from_code(4));
  EXPECT_FALSE(UsbmuxdError::from_code(-1));
}

TEST(TethraError, FromDeviceErrorType) {
  const plist::Dictionary none;
  struct Case {
    std::string name;
    std::string text;
    plist::Dictionary reply;
    std::optional<K> kind;
    std::string payload;
  };
  const Case cases[] = {
      {"exact", "InvalidHostID", none, K::InvalidHostID, ""},
      {"case matters", "invalidhostid", none, std::nullopt, ""},
      {"canceled anywhere", "x NSDebugDescription=Canceled by user. y", none, K::CanceledByUser, ""},
      {"developer mode anywhere", "oops: Developer mode is not enabled. sorry", none, K::DeveloperModeNotEnabled, ""},
      {"locked", "DeviceLocked", none, K::DeviceLocked, ""},
      {"developer mode by name", "DeveloperModeIsNotEnabled", none, K::DeveloperModeNotEnabled, ""},
      {"prohibited", "GetProhibited", none, K::GetProhibited, ""},
      {"session", "SessionInactive", none, K::SessionInactive, ""},
      {"malformed", "MalformedCommand", none, K::MalformedCommand, ""},
      {"watch", "UnsupportedWatchKey", none, K::UnsupportedWatchKey, ""},
      {"internal without detail", "InternalError", none, K::InternalError, "No context"},
      {"internal detail not a string", "InternalError", {{"DetailedError", 5}}, K::InternalError, "No context"},
      {"internal with detail", "InternalError", {{"DetailedError", "disk full"}}, K::InternalError, "disk full"},
      {"image not mounted", "InternalError",
       {{"DetailedError", "There is no matching entry in the device map for: abc"}}, K::ImageNotMounted, ""},
      {"detail only looked at for internal", "Whatever",
       {{"DetailedError", "Developer mode is not enabled."}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = from_device_error_type(c.text, c.reply);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind(), *c.kind);
    EXPECT_EQ(got->text(), c.payload);
  }
}

}  // namespace
}  // namespace tethra
