/*
 * Pins the sentence a person reads for each kind of core error, and what stays reachable behind
 * it. An error starts as an unreachable phone, a plain message, a system error code or a
 * device-library error, which converts implicitly. Some device errors are shown as instructions,
 * while the others keep the library's wording. The device error and an optional cause travel along
 * without altering the displayed text.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace trovia {
namespace {

using K = tethra::TethraError::Kind;

TEST(CoreError, DisplayTable) {
  struct Case {
    const char* name;
    Error error;
    std::string text;
  };
  // The identifier is inserted as plain data: "{}" must come out as it went in and not be taken
  // for a format placeholder, and an empty one leaves the sentence otherwise whole. The file error
  // is compared with the system's own description, so the row holds on platforms that word it
  // differently.
  const Case cases[] = {
      {"unreachable", Error::unreachable("abc"), "Can't reach the iPhone abc. Unlock it, or plug it in."},
      {"unreachable without udid", Error::unreachable(""), "Can't reach the iPhone . Unlock it, or plug it in."},
      {"unreachable keeps braces in udid", Error::unreachable("{}"), "Can't reach the iPhone {}. Unlock it, or plug it in."},
      {"timeout", tethra::TethraError(K::Timeout), "The iPhone stopped answering. Unlock it, or plug it in."},
      {"not trusted", tethra::TethraError(K::InvalidHostID),
       "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust."},
      {"locked", tethra::TethraError(K::DeviceLocked),
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools."},
      {"developer mode off", tethra::TethraError(K::DeveloperModeNotEnabled),
       "Turn on Developer Mode on the iPhone: Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Developer Mode."},
      {"other device error keeps its own text",
       tethra::TethraError::unexpected_response("missing Value in GetValue response"),
       "unexpected response from device: missing Value in GetValue response"},
      {"service not found keeps the library's text", tethra::TethraError(K::ServiceNotFound), "service not found"},
      {"message", Error::message("A route point is off the map."), "A route point is off the map."},
      {"io error", Error::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = c.error.display();
    EXPECT_EQ(shown, c.text);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
  }
}

// The sentence has 85 characters. Each of the two separators takes three bytes instead of one,
// which adds four and gives 89, so a separator re-encoded or replaced by plain ASCII changes the
// size.
TEST(CoreError, DeveloperModeSentenceIsUtf8With89Bytes) {
  const std::string shown = Error(tethra::TethraError(K::DeveloperModeNotEnabled)).display();
  EXPECT_EQ(shown.size(), 89u);
  // Both separators are U+203A, three bytes each in UTF-8.
  EXPECT_EQ(shown.find("\xE2\x80\xBA"), shown.find("Settings ") + 9);
  // The last separator is found at another place than the first, so there are at least two.
  EXPECT_NE(shown.rfind("\xE2\x80\xBA"), shown.find("\xE2\x80\xBA"));
}

TEST(CoreError, DeviceErrorIsCarriedUnchanged) {
  const Error e = tethra::TethraError::unexpected_response("missing Port in StartService response");
  ASSERT_NE(e.device(), nullptr);
  EXPECT_EQ(e.device()->kind(), K::UnexpectedResponse);
  // text() is the bare detail; the "unexpected response from device: " prefix in the table above
  // is added for display.
  EXPECT_EQ(e.device()->text(), "missing Port in StartService response");
  // A null pointer is how a caller learns that the error did not come from the device library.
  EXPECT_EQ(Error::message("x").device(), nullptr);
  EXPECT_EQ(Error::unreachable("x").device(), nullptr);
}

// The core's error names the device error's cause, or one of its own given on top of it; neither
// changes its display text.
TEST(CoreError, CarriesTheCauseOfItsDeviceErrorOrItsOwn) {
  struct Case {
    const char* name;
    Error error;
    const char* cause;  // null: none
    std::string display;
  };
  // This error has no cause of its own. The rows that need one add it to a copy, so the first row
  // can show the case without.
  const auto refused = tethra::TethraError::socket(std::make_error_code(std::errc::connection_refused));
  const Case cases[] = {
      {"device error without one", refused, nullptr, "device socket io failed"},
      {"device error's own", tethra::TethraError(refused).with_cause("the daemon's"), "the daemon's",
       "device socket io failed"},
      {"given over the device error's", Error(tethra::TethraError(refused).with_cause("inner")).with_cause("outer"),
       "outer", "device socket io failed"},
      {"a sentence of the core", Error::message("Couldn't download.").with_cause("the proxy's"), "the proxy's",
       "Couldn't download."},
      {"an unreachable phone", Error::unreachable("abc").with_cause("listed nowhere"), "listed nowhere",
       "Can't reach the iPhone abc. Unlock it, or plug it in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks are made on a copy, so a cause lost in copying would fail here too.
    const Error copy = c.error;
    EXPECT_EQ(copy.display(), c.display);
    // A row without a cause stops here, because the lines below read through the pointer.
    if (!c.cause) {
      EXPECT_EQ(copy.cause(), nullptr);
      continue;
    }
    ASSERT_NE(copy.cause(), nullptr);
    EXPECT_EQ(*copy.cause(), c.cause);
  }
}

}  // namespace
}  // namespace trovia
