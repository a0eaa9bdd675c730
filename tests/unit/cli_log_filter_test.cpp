/*
 * Checks how a comma-separated string of directives becomes a level for each logger, and what
 * decides the colours of the log sink. Each table row goes through LogFilter::parse, and level_for
 * then answers for one logger name.
 */
#include "cli/log_filter.hpp"

#include <gtest/gtest.h>

namespace trovia::cli {
namespace {

using L = spdlog::level::level_enum;

TEST(CliLogFilter, Directives) {
  struct Case {
    const char* directives;
    const char* logger;
    L level;
  };
  // A name covers itself and what follows it after "::", and the longest match wins in whatever
  // order it is given. With "tethra::xpc=trace,tethra=warn", tethra::xpcx therefore gets warn.
  // Between equals the last one counts, and unreadable directives are dropped without spoiling the
  // others; err remains when nothing applies.
  const Case cases[] = {
      {"", "tethra::usbmuxd", L::err},
      {"debug", "tethra::usbmuxd", L::debug},
      {"DEBUG", "tethra::usbmuxd", L::debug},
      {"warn", "x", L::warn},
      {"off", "x", L::off},
      {"nonsense", "tethra::usbmuxd", L::err},
      {"=debug,tethra=,tethra=loud,,", "tethra", L::err},
      {"tethra=debug", "tethra", L::debug},
      {"tethra=debug", "tethra::usbmuxd", L::debug},
      {"tethra=debug", "tethraX", L::err},
      {"tethra=debug", "tethra:usbmuxd", L::err},
      {"tethra=debug", "other", L::err},
      {"info,tethra::xpc=trace", "tethra::xpc::http2", L::trace},
      {"info,tethra::xpc=trace", "tethra::usbmuxd", L::info},
      {"tethra::xpc=trace,tethra=warn", "tethra::xpc", L::trace},
      {"tethra::xpc=trace,tethra=warn", "tethra::xpcx", L::warn},
      {"tethra=warn,tethra::xpc::http2=debug,tethra::xpc=trace", "tethra::xpc::http2", L::debug},
      {"tethra=debug,tethra=info", "tethra", L::info},
      {"trace,bogus,tethra=nope", "tethra", L::trace},
      {"debug,error", "x", L::err},
      {" tethra = debug , info ", "tethra::usbmuxd", L::debug},
      {" tethra = debug , info ", "other", L::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.logger);
    EXPECT_EQ(LogFilter::parse(c.directives).level_for(c.logger), c.level);
  }
}

TEST(CliLogFilter, ColoursFollowNoColorEvenWithoutATerminal) {
  // Tests run with standard output on a pipe or file, so colours here come from the setting alone.
  EXPECT_TRUE(make_log_sink(false)->should_color());
  // The argument is the no-colour setting, so true turns colours off.
  EXPECT_FALSE(make_log_sink(true)->should_color());
}

}  // namespace
}  // namespace trovia::cli
