/*
 * Connects the TLS client to a plain OpenSSL server over a Unix socket pair, and checks separately
 * which pairing records make a usable client configuration. A connection test makes certificates,
 * hands the bare descriptor to the server thread, runs handshake_as_host on its own io_context and
 * then compares what the client got with the server's report. That report arrives only when the
 * server thread ends, so the client must first shut down or drop its stream. The configuration
 * tests open no socket: they change single fields of a good record and look at the error kind or
 * the SSL_CTX pointer.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "stream_test_support.hpp"
#include "test_certs.hpp"
#include "tethra/device/sni.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace tethra {
namespace {

using test::run_coroutine;

// The span borrows the text, so the string has to live until the write using it has completed.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A connected pair: our end boxed as a byte stream, the server's end as a bare descriptor.
struct SocketPair {
  BoxedStream client;
  // Nothing here closes this descriptor. start_tls_server takes it over and closes it, also after
  // a failed handshake.
  int server_fd;
};

SocketPair make_socket_pair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  // From here the asio socket owns fds[0] and closes it; fds[1] stays a plain number for the
  // server.
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), fds[0]);
  return {make_socket_stream(std::move(socket)), fds[1]};
}

// An asio awaitable starts only when awaited or spawned, so the referenced record must still exist
// then. Callers may pass a temporary because they wait for the result within the same full
// expression.
asio::awaitable<IoResult<BoxedStream>> handshake_as_host(BoxedStream inner, const PairingFile& file) {
  ensure_default_crypto_provider();
  auto config = create_client_config(file);
  EXPECT_TRUE(config) << (config ? "" : config.error().debug());
  // The refusal test expects a failed result, so this error alone would look like a refused
  // handshake. The EXPECT above still fails the test when it was the configuration that went
  // wrong.
  if (!config) co_return std::unexpected(make_error_code(asio::error::invalid_argument));
  co_return co_await tls_client_handshake(std::move(inner), config->context(),
                                          std::string(device_server_name));
}

// Stops at the first error. Any error but eof is recorded as a test failure, yet the bytes read so
// far are still returned for comparison.
asio::awaitable<std::string> read_to_end(ByteStream& stream) {
  std::string all;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      EXPECT_EQ(n.error(), asio::error::eof) << n.error().message();
      co_return all;
    }
    all.append(buffer, buffer + *n);
  }
}

TEST(TlsClient, HandshakeWithThePhonesCertificateCarriesDataBothWays) {
  struct Case {
    const char* name;
    // The server's minimum stays at TLS 1.2, so a maximum of 1.2 pins the version.
    int server_max_version;
    test::KeyKind keys;
  };
  const Case cases[] = {
      {"TLS 1.3, EC keys", TLS1_3_VERSION, test::KeyKind::Ec},
      {"TLS 1.2, EC keys", TLS1_2_VERSION, test::KeyKind::Ec},
      {"TLS 1.3, RSA keys", TLS1_3_VERSION, test::KeyKind::Rsa},
      {"TLS 1.2, RSA keys", TLS1_2_VERSION, test::KeyKind::Rsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sets are made on the first pass and reused by the later cases, so the RSA keys are not
    // generated again for each one.
    static const auto ec_material = test::make_pairing_material(test::KeyKind::Ec);
    static const auto rsa_material = test::make_pairing_material(test::KeyKind::Rsa);
    const auto& material = c.keys == test::KeyKind::Rsa ? rsa_material : ec_material;
    asio::io_context io;
    auto pair = make_socket_pair(io);
    auto server = test::start_tls_server(pair.server_fd, {.certificate = material.device,
                                                          .max_version = c.server_max_version,
                                                          .reply = "pong",
                                                          .expect = 4});
    // The closure is a temporary that lives until this full expression ends, after run_coroutine
    // has returned, so its captured references hold while the coroutine runs.
    auto reply = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
      auto tls = co_await handshake_as_host(std::move(pair.client), material.pairing_file());
      EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
      if (!tls) co_return "";
      EXPECT_TRUE(co_await (*tls)->write_all(as_bytes("ping")));
      EXPECT_TRUE(co_await (*tls)->flush());
      std::uint8_t buffer[4];
      EXPECT_TRUE(co_await read_exact(**tls, buffer));
      // The server's read loop ends on this close_notify. It then sends its own and closes, which
      // gives read_to_end its eof; without the shutdown both sides would wait for each other.
      EXPECT_TRUE(co_await (*tls)->shutdown());
      std::string reply(buffer, buffer + 4);
      // Stray bytes after the first four would be appended and break the comparison with "pong".
      co_return reply + co_await read_to_end(**tls);
    }());
    EXPECT_EQ(reply, "pong");
    auto report = server.get();
    EXPECT_TRUE(report.handshake_ok) << report.error;
    EXPECT_EQ(report.server_name, "Device");
    EXPECT_EQ(report.client_certificate, material.host.der());
    // The server counts one for the client's own certificate plus its extra ones, so 1 means that
    // nothing was sent along with it.
    EXPECT_EQ(report.client_chain_length, 1) << "only HostCertificate, never the pairing root";
    EXPECT_EQ(report.received, "ping");
    EXPECT_TRUE(report.got_close_notify);
  }
}

TEST(TlsClient, RefusesWhatThePairingRecordDoesNotVouchFor) {
  auto material = test::make_pairing_material();
  auto stranger_root = test::make_cert({.common_name = "Other root", .ca = true});
  struct Case {
    const char* name;
    // The first two certificates carry the name "Device", so only their issuer is wrong. The TLS
    // 1.1 case uses the good certificate, so only the version is.
    test::TestCert server_certificate;
    int server_min_version;
    int server_max_version;
  };
  const Case cases[] = {
      {"device certificate signed by another root", test::make_cert({.common_name = "Device"}, &stranger_root),
       TLS1_2_VERSION, TLS1_3_VERSION},
      {"self-signed device certificate", test::make_cert({.common_name = "Device"}), TLS1_2_VERSION, TLS1_3_VERSION},
      {"server speaking only TLS 1.1", material.device, TLS1_1_VERSION, TLS1_1_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pair = make_socket_pair(io);
    auto server = test::start_tls_server(pair.server_fd, {.certificate = c.server_certificate,
                                                          .min_version = c.server_min_version,
                                                          .max_version = c.server_max_version});
    auto result = run_coroutine(io, handshake_as_host(std::move(pair.client), material.pairing_file()));
    EXPECT_FALSE(result);
    // This turns true only if the client had completed the handshake and then closed the session
    // in order.
    EXPECT_FALSE(server.get().got_close_notify);
  }
}

// The certificate's validity began 800 days ago and ended 400 days ago; root and host certificates
// keep their normal dates.
TEST(TlsClient, AcceptsAnExpiredDeviceCertificateWithoutExtensions) {
  // Decided: only the root's signature counts; pairing certificates are odd in every other way.
  auto material = test::make_pairing_material(
      test::KeyKind::Ec, {.common_name = "", .not_before_days = -800, .not_after_days = -400, .extensions = false});
  asio::io_context io;
  auto pair = make_socket_pair(io);
  auto server = test::start_tls_server(pair.server_fd, {.certificate = material.device});
  auto ok = run_coroutine(io, [&]() -> asio::awaitable<bool> {
    auto tls = co_await handshake_as_host(std::move(pair.client), material.pairing_file());
    if (!tls) co_return false;
    co_await (*tls)->shutdown();
    co_await read_to_end(**tls);
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(server.get().handshake_ok);
}

TEST(TlsClient, ReadsAndWritesAtOnceWithLargeTransfers) {
  // An echoing server: unless our reader runs while the writer waits, both sides would block on
  // full socket buffers. Large writes also split into many records and partial reads.
  auto material = test::make_pairing_material();
  asio::io_context io;
  auto pair = make_socket_pair(io);
  auto server = test::start_tls_server(pair.server_fd, {.certificate = material.device, .echo = true});
  // 614400 bytes go out as nine parts of 65536 and a last one of 24576, which the std::min below
  // cuts to size.
  std::string payload(600 * 1024, '\0');
  // The letters repeat every 26 bytes. A lost 16384-byte record would shift the pattern by 4, so
  // it shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string echoed;
  run_coroutine(io, [&]() -> asio::awaitable<void> {
    auto tls = co_await handshake_as_host(std::move(pair.client), material.pairing_file());
    EXPECT_TRUE(tls);
    if (!tls) co_return;
    ByteStream& stream = **tls;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < payload.size(); at += 65536) {
        auto part = as_bytes(payload).subspan(at, std::min<std::size_t>(65536, payload.size() - at));
        auto written = co_await stream.write_all(part);
        EXPECT_TRUE(written) << written.error().message();
      }
      // Tells the echoing server that no more comes; only then does it close, which ends
      // read_to_end below.
      EXPECT_TRUE(co_await stream.shutdown());
    }, asio::detached);
    echoed = co_await read_to_end(stream);
    // The stream must outlive the writer, which finished before the server closed its side.
  }());
  auto report = server.get();
  EXPECT_EQ(report.received.size(), payload.size());
  // Compared as a bool so that a failure prints a size and not two strings of 600 KB.
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " bytes";
}

TEST(TlsClient, ConfigurationRefusesBadKeyMaterial) {
  auto material = test::make_pairing_material();
  auto other = test::make_pairing_material();
  auto text = [](std::string s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    void (*change)(PairingFile&, const test::PairingMaterial&);
    TethraError::Kind expected;
  };
  const Case cases[] = {
      {"root certificate is not DER", [](PairingFile& f, const test::PairingMaterial&) { f.RootCertificate = {1, 2, 3}; },
       TethraError::Kind::Tls},
      {"host key is not PEM", [](PairingFile& f, const test::PairingMaterial&) { f.HostPrivateKey = {'x', 'y'}; },
       TethraError::Kind::PemParseFailed},
      {"host key text holds only a certificate",
       [](PairingFile& f, const test::PairingMaterial& m) {
         std::string pem = m.host.cert_pem();
         f.HostPrivateKey.assign(pem.begin(), pem.end());
       },
       TethraError::Kind::PemParseFailed},
      {"host key belongs to another certificate",
       [](PairingFile& f, const test::PairingMaterial& m) {
         // This key parses well but does not match the host certificate, hence Tls and not
         // PemParseFailed.
         std::string pem = m.device.key_pem();
         f.HostPrivateKey.assign(pem.begin(), pem.end());
       },
       TethraError::Kind::Tls},
      {"host certificate is not DER", [](PairingFile& f, const test::PairingMaterial&) { f.HostCertificate = {0x30, 0x03}; },
       TethraError::Kind::Tls},
  };
  // The good configuration is kept; a record that differs from it in one field must not get it.
  ASSERT_TRUE(create_client_config(material.pairing_file()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingFile file = material.pairing_file();
    c.change(file, other);
    auto config = create_client_config(file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.expected) << config.error().debug();
  }
  // Forms of the key the record may hold: PKCS#8, traditional, and with a certificate first.
  PairingFile traditional = material.pairing_file();
  traditional.HostPrivateKey = text(material.host.key_pem(true));
  EXPECT_TRUE(create_client_config(traditional));
  PairingFile bundled = material.pairing_file();
  bundled.HostPrivateKey = text(material.host.cert_pem() + material.host.key_pem());
  EXPECT_TRUE(create_client_config(bundled));
}

TEST(TlsClient, RecordsWithTheSameKeyMaterialShareOneConfiguration) {
  const auto material = test::make_pairing_material();
  const auto other = test::make_pairing_material();
  auto context_of = [](const PairingFile& file) {
    auto config = create_client_config(file);
    EXPECT_TRUE(config) << (config ? "" : config.error().debug());
    // The pointer is only compared, not followed. Two failures would both give null and look
    // equal, but the EXPECT above has then already failed the test.
    return config ? config->context().get() : nullptr;
  };
  PairingFile renamed = material.pairing_file();
  renamed.HostID = "another host id";  // not part of the TLS configuration
  SSL_CTX* first = context_of(material.pairing_file());
  EXPECT_EQ(context_of(material.pairing_file()), first);
  EXPECT_EQ(context_of(renamed), first);
  EXPECT_NE(context_of(other.pairing_file()), first);
  PairingFile mixed = material.pairing_file();
  mixed.RootCertificate = other.root.der();  // the other root would vouch for other phones
  EXPECT_NE(context_of(mixed), first);
}

TEST(TlsClient, AnEncryptedHostKeyFailsWithoutAskingForAPassPhrase) {
  auto material = test::make_pairing_material();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // With no key string and no callback, OpenSSL takes the last argument as the pass phrase, so
  // writing the encrypted key does not prompt.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), material.host.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("secret")),
            1);
  std::string pem = test::bio_text(bio.get());
  PairingFile file = material.pairing_file();
  file.HostPrivateKey.assign(pem.begin(), pem.end());
  auto config = create_client_config(file);
  ASSERT_FALSE(config);
  // OpenSSL's default when reading such a key is to ask on the terminal, which would stall the
  // suite; the record must fail as unparsable.
  EXPECT_EQ(config.error().kind(), TethraError::Kind::PemParseFailed);
}

}  // namespace
}  // namespace tethra
