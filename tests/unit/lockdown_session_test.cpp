// The lockdown procedures against a peer that speaks plain frames first and then TLS through
// OpenSSL, as a phone does after StartSession.
#include <csignal>
#include <sys/socket.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/inventory.hpp"
#include "core/reveal.hpp"
#include "lockdown_test_support.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/usbmuxd/error.hpp"
#include "test_certs.hpp"

namespace {
// The phone side of these tests closes its socket while our side may still write; the write must
// fail as an error, not end the test run by the default SIGPIPE action.
const bool sigpipe_ignored = [] {
  // Applies to the whole process. With the signal ignored, a write to a closed socket returns an
  // error that the code under test can report.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

namespace tethra::lockdown {
namespace {

using plist::Dictionary;
using test::Bytes;

// One connection as the phone sees it: replies to plain frames, then optionally a TLS handshake
// and replies to the frames inside it. Records every frame it received.
struct PeerScript {
  // One reply goes out per frame received, in order and whatever the frame asks. The count
  // matters: after the last of these the peer moves on to the handshake, so one too few or too
  // many puts both sides out of step.
  std::vector<Dictionary> plain_replies;
  bool upgrade = false;
  std::vector<Dictionary> tls_replies;
};

struct PeerLog {
  std::vector<Dictionary> plain;
  std::vector<Dictionary> tls;
  // Stays empty unless the TLS handshake failed.
  std::string error;
};

// Reads and writes frames over the bare descriptor when ssl is null, and through TLS otherwise. It
// owns neither, so both must outlive it.
class Channel {
 public:
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool read_exact(std::uint8_t* out, std::size_t n) {
    // A single read may return fewer bytes than asked for, so it repeats until n is used up. End
    // of stream, an error and the receive timeout all end it with false.
    while (n > 0) {
      const long got = ssl_ ? SSL_read(ssl_, out, static_cast<int>(n)) : ::read(fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool write_all(const Bytes& bytes) {
    return ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size())
                : ::write(fd_, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  std::optional<Dictionary> read_frame() {
    std::uint8_t head[4];
    if (!read_exact(head, 4)) return std::nullopt;
    // The prefix is big-endian and counts the body alone, without its own four bytes.
    Bytes body(tethra::bytes::load_be32(head));
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    auto value = plist::parse(body);
    // A body that isn't a dictionary becomes an empty one, so the peer still logs and answers it.
    // An empty optional is kept for a stream that ended.
    if (!value || !value->is<Dictionary>()) return Dictionary{};
    return *value->as<Dictionary>();
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::future<PeerLog> start_peer(int fd, test::TestCert certificate, PeerScript script) {
  return std::async(std::launch::async, [fd, certificate = std::move(certificate), script = std::move(script)] {
    PeerLog log;
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Channel plain(fd, nullptr);
    for (const auto& reply : script.plain_replies) {
      auto frame = plain.read_frame();
      if (!frame) break;
      log.plain.push_back(*frame);
      plain.write_all(test::frame(reply));
    }
    if (script.upgrade) {
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
      SSL_CTX_use_certificate(ctx.get(), certificate.cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), certificate.key.get());
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) {
        log.error = "handshake failed";
      } else {
        Channel tls(fd, ssl.get());
        for (const auto& reply : script.tls_replies) {
          auto frame = tls.read_frame();
          if (!frame) break;
          log.tls.push_back(*frame);
          tls.write_all(test::frame(reply));
        }
        // Wait for the client to go away before closing.
        std::uint8_t byte;
        (void)tls.read_exact(&byte, 1);
      }
    }
    ::close(fd);
    return log;
  });
}

// Hands out one end of a socket pair per connect; the other end is played by a peer thread.
class SocketPairProvider final : public TethraProvider {
 public:
  // One set of material supplies both the certificate the peers present and the pairing file the
  // client reads, so the two match in a handshake.
  SocketPairProvider() : material_(test::make_pairing_material()) {}
  // A copy would hold the same descriptors and close them a second time.
  SocketPairProvider(const SocketPairProvider&) = delete;
  SocketPairProvider& operator=(const SocketPairProvider&) = delete;
  // Ends that no connect took are closed, so their peers see the end of the stream at once.
  ~SocketPairProvider() override {
    // Descriptors before next_ were handed to client sockets, which close them. The rest must be
    // closed here, before the members go: destroying a future from std::async waits for its
    // thread, and that thread may be blocked reading from the other end.
    for (std::size_t i = next_; i < client_fds_.size(); ++i) ::close(client_fds_[i]);
  }

  void add_connection(PeerScript script) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_fds_.push_back(fds[0]);
    // The peer starts at once, before any connect, and waits for its first frame.
    peers.push_back(start_peer(fds[1], material_.device, std::move(script)));
  }

  asio::awaitable<Result<Tethra>> connect(std::uint16_t port) override {
    ports.push_back(port);
    if (next_ >= client_fds_.size()) co_return fail(to_error(*UsbmuxdError::from_code(3)));
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::local::stream_protocol(), client_fds_[next_++]);
    co_return Tethra(make_socket_stream(std::move(socket)), "trovia");
  }
  std::string label() const override { return "trovia"; }
  asio::awaitable<Result<PairingFile>> get_pairing_file() override {
    ++pairing_file_reads;
    co_return material_.pairing_file();
  }
  std::string describe() const override { return "SocketPairProvider"; }

  // Waits for each peer to finish, so the client's connections must be gone or the peers' reads
  // must time out first. Call it once per provider, since a future gives up its result a single
  // time.
  std::vector<PeerLog> logs() {
    std::vector<PeerLog> out;
    for (auto& p : peers) out.push_back(p.get());
    return out;
  }

  std::vector<std::uint16_t> ports;
  int pairing_file_reads = 0;
  std::vector<std::future<PeerLog>> peers;

 private:
  test::PairingMaterial material_;
  std::vector<int> client_fds_;
  std::size_t next_ = 0;
};

const Dictionary version_request{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "ProductVersion"}};
const Dictionary udid_request{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "UniqueDeviceID"}};
const Dictionary amfi_request{{"Request", "StartService"}, {"Service", "com.apple.amfi.lockdown"}};

TEST(LockdownSession, OpenServiceWithoutServiceTls) {
  struct Case {
    std::string name;
    Dictionary udid_reply;
    std::optional<std::string> udid;
  };
  const Case cases[] = {
      {"identifier given", {{"Value", "UDID-X"}}, "UDID-X"},
      {"identifier refused", {{"Error", "GetProhibited"}}, std::nullopt},
      {"identifier not a string", {{"Value", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairProvider provider;
    provider.add_connection({{{{"Value", "17.4.1"}}, {{"EnableSessionSSL", true}}},
                             true,
                             {c.udid_reply, {{"Port", 62001}}}});
    provider.add_connection({{}, false, {}});
    {
      // The service connection's socket belongs to this context, so the context outlives it.
      asio::io_context io;
      auto service = test::run(io, open_service(provider, "com.apple.amfi.lockdown"));
      ASSERT_TRUE(service) << service.error().debug();
      EXPECT_EQ(service->udid(), c.udid);
      EXPECT_TRUE(service->has_socket());
    }
    EXPECT_EQ(provider.ports, (std::vector<std::uint16_t>{62078, 62001}));
    EXPECT_EQ(provider.pairing_file_reads, 1);
    const auto logs = provider.logs();
    EXPECT_EQ(logs[0].error, "");
    ASSERT_EQ(logs[0].plain.size(), 2u);
    EXPECT_EQ(logs[0].plain[0], version_request);
    EXPECT_EQ(*logs[0].plain[1].get_string("Request"), "StartSession");
    EXPECT_EQ(logs[0].tls, (std::vector<Dictionary>{udid_request, amfi_request}));
  }
}

TEST(LockdownSession, ServiceTlsFetchesThePairingFileAgain) {
  SocketPairProvider provider;
  provider.add_connection({{{{"Value", "17.4.1"}}, {{"EnableSessionSSL", true}}},
                           true,
                           {{{"Value", "UDID-X"}}, {{"Port", 62001}, {"EnableServiceSSL", true}}}});
  provider.add_connection({{}, true, {{{"success", true}}}});
  auto revealed = test::run(trovia::reveal_developer_mode_through(provider));
  ASSERT_TRUE(revealed) << revealed.error().display();
  EXPECT_EQ(provider.pairing_file_reads, 2);
  const auto logs = provider.logs();
  EXPECT_EQ(logs[1].error, "");
  EXPECT_EQ(logs[1].tls, (std::vector<Dictionary>{{{"action", 0}}}));
}

TEST(LockdownSession, RevealOutcomes) {
  struct Case {
    std::string name;
    Dictionary reply;
    std::string display;  // empty: success
  };
  const Case cases[] = {
      {"success false still counts", {{"success", false}}, ""},
      {"no success key", {}, "unexpected response from device: missing success key in reveal developer mode response"},
      {"locked", {{"Error", "DeviceLocked"}, {"success", true}},
       "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPairProvider provider;
    provider.add_connection({{{{"Value", "17.0"}}, {{"EnableSessionSSL", true}}},
                             true,
                             {{{"Value", "UDID-X"}}, {{"Port", 1000}}}});
    provider.add_connection({{c.reply}, false, {}});
    auto revealed = test::run(trovia::reveal_developer_mode_through(provider));
    if (c.display.empty()) {
      EXPECT_TRUE(revealed);
    } else {
      ASSERT_FALSE(revealed);
      EXPECT_EQ(revealed.error().display(), c.display);
    }
    const auto logs = provider.logs();
    EXPECT_EQ(logs[1].plain, (std::vector<Dictionary>{{{"action", 0}}}));
  }
}

TEST(LockdownSession, UntrustedHostFailsTheSession) {
  SocketPairProvider provider;
  provider.add_connection({{{{"Value", "17.0"}}, {{"Error", "InvalidHostID"}}}, false, {}});
  auto revealed = test::run(trovia::reveal_developer_mode_through(provider));
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().display(), "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.");
  EXPECT_EQ(provider.ports, std::vector<std::uint16_t>{62078});
}

TEST(LockdownSession, InventoryValueReadInsideASessionWhenRefusedInTheClear) {
  SocketPairProvider provider;
  provider.add_connection({{{{"Error", "GetProhibited"}}, {{"Value", "17.0"}}, {{"EnableSessionSSL", true}}},
                           true,
                           {{{"Value", "Alice"}}}});
  auto value = test::run(trovia::lockdown_value(provider, "DeviceName", std::nullopt));
  ASSERT_TRUE(value) << value.error().debug();
  EXPECT_EQ(*value, plist::Value("Alice"));
  EXPECT_EQ(provider.pairing_file_reads, 1);
  const auto logs = provider.logs();
  const Dictionary name_request{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "DeviceName"}};
  ASSERT_EQ(logs[0].plain.size(), 3u);
  EXPECT_EQ(logs[0].plain[0], name_request);
  EXPECT_EQ(logs[0].plain[1], version_request);
  EXPECT_EQ(logs[0].tls, std::vector<Dictionary>{name_request});
}

}  // namespace
}  // namespace tethra::lockdown
