/*
 * Checks how the address of the usbmuxd daemon is read from text and what a caller learns when no
 * daemon answers there. Tables of inputs go through parse and from_setting, and each row either
 * names the expected Unix or TCP address or expects a refusal. The remaining tests open
 * connections to addresses where nothing listens and compare the error's kind, its fixed message
 * and the cause that names the address. They need no running daemon, but they do rely on the paths
 * being absent and the port being closed.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "tethra/usbmuxd/connection.hpp"
#include "usbmuxd_test_support.hpp"

namespace tethra::usbmuxd {
namespace {

using Unix = UsbmuxdAddr::UnixSocket;
using Tcp = UsbmuxdAddr::TcpSocket;

TEST(UsbmuxdAddr, DefaultIsTheSystemSocket) {
  EXPECT_EQ(UsbmuxdAddr{}.value, (std::variant<Unix, Tcp>(Unix{"/var/run/usbmuxd"})));
}

TEST(UsbmuxdAddr, ParsesTheEnvironmentConvention) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::variant<Unix, Tcp>> expected;  // empty: refused
  };
  // Ports run from 1 to 65535 in plain digits, so both ends of the range are tried along with 0
  // and 65536. An IPv6 address needs brackets because in "::1:27015" nothing marks where the
  // address ends and the port begins. The scheme must be in upper case.
  const Case cases[] = {
      {"unix path", "UNIX:/tmp/muxd.sock", Unix{"/tmp/muxd.sock"}},
      {"unix relative path", "UNIX:muxd", Unix{"muxd"}},
      {"unix without path", "UNIX:", std::nullopt},
      {"ipv4", "127.0.0.1:27015", Tcp{"127.0.0.1", 27015}},
      {"ipv6 in brackets", "[::1]:27015", Tcp{"::1", 27015}},
      {"host name", "localhost:1", Tcp{"localhost", 1}},
      {"highest port", "host:65535", Tcp{"host", 65535}},
      {"ipv6 without brackets", "::1:27015", std::nullopt},
      {"brackets without port", "[::1]", std::nullopt},
      {"brackets around a name", "[host]:1", std::nullopt},
      {"no port", "localhost", std::nullopt},
      {"bare path", "/var/run/usbmuxd", std::nullopt},
      {"empty port", "host:", std::nullopt},
      {"port zero", "host:0", std::nullopt},
      {"port too large", "host:65536", std::nullopt},
      {"port with sign", "host:+1", std::nullopt},
      {"port with letters", "host:12a", std::nullopt},
      {"empty host", ":27015", std::nullopt},
      {"lower-case scheme", "unix:/tmp/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = UsbmuxdAddr::parse(c.text);
    if (c.expected) {
      // The assertion has to come before the dereference below, and it prints the parse error if a
      // row is refused unexpectedly.
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(result->value, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), TethraError::Kind::AddrParseError);
    }
  }
}

// An empty setting selects the system socket and is not an error, while text that cannot be parsed
// is refused and does not fall back to that default.
TEST(UsbmuxdAddr, FromTheCallersSetting) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::variant<Unix, Tcp>> expected;  // empty: refused
  };
  const Case cases[] = {
      {"unset or empty", "", Unix{"/var/run/usbmuxd"}},
      {"unix", "UNIX:/run/other", Unix{"/run/other"}},
      {"tcp", "10.0.0.2:27015", Tcp{"10.0.0.2", 27015}},
      {"garbage", "nonsense", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = UsbmuxdAddr::from_setting(c.value);
    if (c.expected) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->value, *c.expected);
      continue;
    }
    ASSERT_FALSE(result);
    // The error's text is the fixed one of its kind; what was wrong is its cause.
    ASSERT_NE(result.error().cause(), nullptr);
    // The expected text quotes the value of the one refused row. Another refused row would need
    // its own cause in the table.
    EXPECT_EQ(*result.error().cause(),
              "USBMUXD_SOCKET_ADDRESS is neither UNIX:/path nor host:port: no port: \"nonsense\"");
  }
}

TEST(UsbmuxdAddr, UnreachableDaemonIsASocketError) {
  struct Case {
    std::string name;
    UsbmuxdAddr addr;
    std::string cause;
  };
  // The part in brackets is the system's own error text, so the two rows tell a missing socket
  // file from a port that refuses.
  const Case cases[] = {
      {"missing unix socket", UsbmuxdAddr{Unix{"/nonexistent/trovia-test/usbmuxd"}},
       "No usbmuxd daemon answers at UNIX:/nonexistent/trovia-test/usbmuxd (No such file or directory); "
       "USBMUXD_SOCKET_ADDRESS names another as UNIX:/path or host:port"},
      {"closed tcp port", UsbmuxdAddr{Tcp{"127.0.0.1", 1}},
       "No usbmuxd daemon answers at 127.0.0.1:1 (Connection refused); USBMUXD_SOCKET_ADDRESS names another as "
       "UNIX:/path or host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = test::run(c.addr.open_connection(0));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), TethraError::Kind::Socket);
    EXPECT_EQ(connection.error().message(), "device socket io failed");
    ASSERT_NE(connection.error().cause(), nullptr);
    EXPECT_EQ(*connection.error().cause(), c.cause);
  }
}

// Two daemons out of reach at once, as for two phones that one long-running process serves: each
// failure names its own address, whichever of them failed last.
TEST(UsbmuxdAddr, TwoFailuresAtOnceKeepTheirOwnCauses) {
  const std::string paths[] = {"/nonexistent/trovia-test/first", "/nonexistent/trovia-test/second"};
  // One context runs both attempts on this thread, so they can interleave at their suspension
  // points and any error text shared between them would be overwritten.
  asio::io_context io;
  std::optional<Result<UsbmuxdConnection>> outcomes[2];
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const UsbmuxdAddr addr{Unix{paths[i]}};
          outcomes[i].emplace(co_await addr.open_connection(static_cast<std::uint32_t>(i)));
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    // With asio::detached an exception from the coroutine goes unreported, so an outcome that was
    // never filled in is the only sign of one.
    ASSERT_TRUE(outcomes[i]);
    ASSERT_FALSE(*outcomes[i]);
    const std::string* cause = outcomes[i]->error().cause();
    ASSERT_NE(cause, nullptr);
    // The prefix runs up to the bracket after the path, so the whole path must match while the
    // system's error text is left open.
    EXPECT_TRUE(cause->starts_with("No usbmuxd daemon answers at UNIX:" + paths[i] + " (")) << *cause;
  }
}

}  // namespace
}  // namespace tethra::usbmuxd
