#include <unistd.h>

#include <filesystem>
#include <functional>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "asio_as_tuple.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/usbmuxd/provider.hpp"
#include "usbmuxd_test_support.hpp"

namespace tethra::usbmuxd {
namespace {

using plist::Dictionary;
using test::Bytes;

// One request as the daemon saw it. The dictionary is empty when the body did not parse as one, so
// a comparison in the test fails instead of the daemon.
struct Received {
  PacketHeader header;
  Dictionary request;
};

// A daemon that answers each connection's one request from a table, then sends what the test
// wants the phone to say on that connection.
template <typename Protocol>
class FakeDaemon {
 public:
  using Answer = std::function<Bytes(const Dictionary&)>;

  // Keeps a reference to the acceptor, which must therefore outlive the daemon; the tests declare
  // io_context, acceptor and daemon in that order.
  FakeDaemon(typename Protocol::acceptor& acceptor, Answer answer) : acceptor_(acceptor), answer_(std::move(answer)) {}

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tethra::test::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::array<std::uint8_t, header_size> head{};
      auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(head), tethra::test::as_tuple(asio::use_awaitable));
      if (e1) continue;
      const PacketHeader header = decode_header(head);
      Bytes body(header.size - header_size);
      auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(body), tethra::test::as_tuple(asio::use_awaitable));
      if (e2) continue;
      auto request = plist::parse(body);
      received.push_back({header, request && request->is<Dictionary>() ? *request->as<Dictionary>() : Dictionary{}});
      const Bytes reply = answer_(received.back().request);
      co_await asio::async_write(socket, asio::buffer(reply), tethra::test::as_tuple(asio::use_awaitable));
      open_.push_back(std::move(socket));
    }
  }

  std::vector<Received> received;

 private:
  typename Protocol::acceptor& acceptor_;
  Answer answer_;
  std::vector<typename Protocol::socket> open_;
};

Bytes answer(const Dictionary& request) {
  const std::string* type = request.get_string("MessageType");
  if (type && *type == "Connect") {
    Bytes out = test::muxer_reply({{"MessageType", "Result"}, {"Number", 0}});
    test::append(out, test::bytes_of("hello"));
    return out;
  }
  if (type && *type == "ReadPairRecord") return test::muxer_reply({{"PairRecordData", plist::Data{0x01}}});
  return test::muxer_reply({{"DeviceList", plist::Array{Dictionary{
                                                  {"DeviceID", 42},
                                                  {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "udid-1"}}},
                                              }}}});
}

class UsbmuxdProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a socket path.
    dir_ = std::filesystem::temp_directory_path() / ("trovia-usbmuxd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "usbmuxd").string();
  }
  // Closing a Unix acceptor leaves its socket file behind, and binding to an existing path fails,
  // so the directory has to go before the next test uses the same path.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(UsbmuxdProviderTest, ConnectOpensItsOwnConnectionWithTheDeviceTag) {
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path_));
  FakeDaemon<asio::local::stream_protocol> daemon(acceptor, answer);
  const UsbmuxdDevice device{Connection::usb(), "udid-1", 42};
  auto provider = make_provider(device, UsbmuxdAddr{UsbmuxdAddr::UnixSocket{path_}}, "trovia");

  auto client = [&]() -> asio::awaitable<Result<std::string>> {
    auto first = co_await provider.connect(62078);
    if (!first) co_return fail(first.error());
    auto second = co_await provider.connect(1);
    if (!second) co_return fail(second.error());
    auto stream = first->take_socket();
    if (!stream) co_return fail(stream.error());
    std::array<std::uint8_t, 5> greeting{};
    auto got = co_await read_exact(**stream, greeting);
    if (!got) co_return fail(TethraError::socket(got.error()));
    co_return std::string(greeting.begin(), greeting.end());
  };
  const auto greeting = test::against(io, acceptor, daemon.serve(), client());
  ASSERT_TRUE(greeting) << greeting.error().debug();
  EXPECT_EQ(*greeting, "hello");

  ASSERT_EQ(daemon.received.size(), 2u);
  EXPECT_EQ(daemon.received[0].header.tag, 42u);
  EXPECT_EQ(daemon.received[0].header.version, 1u);
  EXPECT_EQ(daemon.received[0].header.message, 8u);
  EXPECT_EQ(daemon.received[0].request,
            (Dictionary{{"MessageType", "Connect"}, {"DeviceID", 42}, {"PortNumber", 32498}}));
  EXPECT_EQ(daemon.received[1].request, (Dictionary{{"MessageType", "Connect"}, {"DeviceID", 42}, {"PortNumber", 256}}));
}

TEST_F(UsbmuxdProviderTest, PairingFileIsReadAfreshEachTime) {
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path_));
  FakeDaemon<asio::local::stream_protocol> daemon(acceptor, answer);
  auto provider = make_provider({Connection::usb(), "udid-1", 42}, UsbmuxdAddr{UsbmuxdAddr::UnixSocket{path_}}, "trovia");

  auto client = [&]() -> asio::awaitable<Result<PairingFile>> {
    (void)co_await provider.get_pairing_file();
    co_return co_await provider.get_pairing_file();
  };
  const auto record = test::against(io, acceptor, daemon.serve(), client());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "failed to parse raw pairing file from bytes");
  ASSERT_EQ(daemon.received.size(), 2u);
  for (const auto& r : daemon.received) {
    EXPECT_EQ(r.header.tag, 42u);
    EXPECT_EQ(r.request, (Dictionary{{"MessageType", "ReadPairRecord"}, {"PairRecordID", "udid-1"}}));
  }
}

TEST_F(UsbmuxdProviderTest, DaemonOverTcp) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeDaemon<asio::ip::tcp> daemon(acceptor, answer);
  const UsbmuxdAddr addr{UsbmuxdAddr::TcpSocket{"127.0.0.1", acceptor.local_endpoint().port()}};

  auto client = [&]() -> asio::awaitable<Result<std::vector<UsbmuxdDevice>>> {
    auto connection = co_await addr.open_connection(0);
    if (!connection) co_return fail(connection.error());
    co_return co_await connection->list_devices();
  };
  const auto devices = test::against(io, acceptor, daemon.serve(), client());
  ASSERT_TRUE(devices) << devices.error().debug();
  EXPECT_EQ(*devices, (std::vector<UsbmuxdDevice>{{Connection::usb(), "udid-1", 42}}));
  EXPECT_EQ(daemon.received.at(0).header.tag, 0u);
}

// Needs no daemon, because making a provider opens no connection. The device's id serves as both
// tag and device_id, and a default address prints as the standard Unix socket path.
TEST(UsbmuxdProvider, MadeFromADevice) {
  const auto provider = make_provider({Connection::network(asio::ip::make_address("10.0.0.2")), "abc", 7},
                                      UsbmuxdAddr{}, "trovia");
  EXPECT_EQ(provider.tag(), 7u);
  EXPECT_EQ(provider.device_id(), 7u);
  EXPECT_EQ(provider.udid(), "abc");
  EXPECT_EQ(provider.label(), "trovia");
  EXPECT_EQ(provider.describe(),
            "UsbmuxdProvider { addr: UnixSocket(\"/var/run/usbmuxd\"), tag: 7, udid: \"abc\", device_id: 7, label: "
            "\"trovia\" }");
}

}  // namespace
}  // namespace tethra::usbmuxd
