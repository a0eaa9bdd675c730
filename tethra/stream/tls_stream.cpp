#include "tethra/stream/tls_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/base/waker.hpp"

namespace tethra {
namespace {

// The largest TLS record is 16 KiB of plaintext plus its overhead. Reading room for four at a time
// lets a bulk transfer take several records per read of the inner stream, and a caller with a
// large buffer several records per read_some.
constexpr std::size_t inner_read_size = 4 * (16 * 1024 + 512);

std::error_code last_ssl_error() {
  unsigned long code = ERR_get_error();
  // Keep the first error (the cause) and drop the rest, so the next operation starts clean.
  ERR_clear_error();
  if (code == 0) return make_error_code(asio::error::connection_aborted);
  return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsStream final : public ByteStream {
 public:
  TlsStream(BoxedStream inner, std::unique_ptr<SSL, SslDeleter> ssl, BIO* network_in, BIO* network_out,
            asio::any_io_executor executor)
      : inner_(std::move(inner)),
        ssl_(std::move(ssl)),
        network_in_(network_in),
        network_out_(network_out),
        writer_done_(executor) {}

  // Why the peer's certificate was refused, when it was: the handshake's own error says only that
  // verification failed.
  SSL* ssl() const { return ssl_.get(); }

  std::optional<std::string> certificate_problem() const {
    if ((SSL_get_verify_mode(ssl_.get()) & SSL_VERIFY_PEER) == 0) return std::nullopt;
    const long result = SSL_get_verify_result(ssl_.get());
    if (result == X509_V_OK) return std::nullopt;
    return std::string(X509_verify_cert_error_string(result));
  }

  asio::awaitable<IoResult<void>> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      int reason = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      std::error_code failure = reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL ? last_ssl_error() : std::error_code{};
      // Whatever OpenSSL queued (a hello, a finished message or an alert) goes out even when
      // the handshake failed, so the server learns why.
      auto sent = co_await send_pending();
      if (failure) co_return std::unexpected(failure);
      if (!sent) co_return std::unexpected(sent.error());
      if (r == 1) co_return IoResult<void>{};
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        co_return std::unexpected(make_error_code(asio::error::connection_aborted));
      }
      if (reason == SSL_ERROR_WANT_READ) {
        auto received = co_await receive_more();
        if (!received) co_return std::unexpected(received.error());
      }
    }
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) co_return 0;
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
      if (r == 1) co_return n + read_received(buffer.subspan(n));
      int reason = SSL_get_error(ssl_.get(), r);
      if (reason == SSL_ERROR_ZERO_RETURN) co_return std::unexpected(make_error_code(asio::error::eof));
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) co_return std::unexpected(last_ssl_error());
      // Reading can make OpenSSL answer something (a key update, for one). A writer busy on the
      // inner stream takes those bytes along; waiting for it here instead could deadlock with a
      // peer that stops reading until we read.
      if (!writing_ && BIO_ctrl_pending(network_out_) > 0) {
        auto sent = co_await send_pending();
        if (!sent) co_return std::unexpected(sent.error());
      }
      if (reason == SSL_ERROR_WANT_READ) {
        auto received = co_await receive_more();
        if (!received) co_return std::unexpected(received.error());
      }
    }
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      // The output buffer grows as needed, so OpenSSL takes everything at once.
      if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) != 1) co_return std::unexpected(last_ssl_error());
      bytes = bytes.subspan(n);
    }
    co_return co_await send_pending();
  }

  asio::awaitable<IoResult<void>> flush() override {
    auto sent = co_await send_pending();
    if (!sent) co_return sent;
    co_return co_await inner_->flush();
  }

  // Sends close_notify and ends the inner stream's direction; reading stays possible.
  asio::awaitable<IoResult<void>> shutdown() override {
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) co_return std::unexpected(last_ssl_error());
    auto sent = co_await send_pending();
    if (!sent) co_return sent;
    auto flushed = co_await inner_->flush();
    if (!flushed) co_return flushed;
    co_return co_await inner_->shutdown();
  }

 private:
  // Adds what the records already received hold, as far as the buffer has room. Stops short of
  // anything that needs the inner stream; whatever stopped it (a partial record, the peer's
  // close_notify, a fault) is met again by the next read.
  std::size_t read_received(std::span<std::uint8_t> buffer) {
    std::size_t total = 0;
    while (!buffer.empty() && (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(network_in_) > 0)) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n) != 1) {
        ERR_clear_error();
        break;
      }
      total += n;
      buffer = buffer.subspan(n);
    }
    return total;
  }

  // Moves the records OpenSSL produced to the inner stream. Only one caller writes to the inner
  // stream at a time, and it takes the bytes in the order OpenSSL queued them, including those
  // queued while it waited, so records never interleave.
  asio::awaitable<IoResult<void>> send_pending() {
    while (writing_) {
      if (co_await writer_done_.wait()) co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
    writing_ = true;
    struct Release {
      TlsStream& self;
      ~Release() {
        self.writing_ = false;
        self.writer_done_.wake();
      }
    } release{*this};

    // The buffer only ever grows: clearing fresh bytes for every record cost more than a copy.
    while (std::size_t pending = BIO_ctrl_pending(network_out_)) {
      pending = std::min<std::size_t>(pending, 1 << 30);
      if (send_buffer_.size() < pending) send_buffer_.resize(pending);
      int n = BIO_read(network_out_, send_buffer_.data(), static_cast<int>(pending));
      if (n <= 0) break;
      auto written = co_await inner_->write_all(std::span(send_buffer_.data(), static_cast<std::size_t>(n)));
      if (!written) co_return written;
    }
    co_return IoResult<void>{};
  }

  // Reads what the inner stream has and hands it to OpenSSL.
  asio::awaitable<IoResult<void>> receive_more() {
    auto n = co_await inner_->read_some(read_buffer_);
    if (!n) {
      // The peer closed the connection without close_notify: data may have been cut off.
      if (n.error() == asio::error::eof) co_return std::unexpected(make_error_code(asio::ssl::error::stream_truncated));
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return std::unexpected(make_error_code(asio::ssl::error::stream_truncated));
    int put = BIO_write(network_in_, read_buffer_.data(), static_cast<int>(*n));
    if (put != static_cast<int>(*n)) co_return std::unexpected(make_error_code(asio::error::no_memory));
    co_return IoResult<void>{};
  }

  BoxedStream inner_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* network_in_;   // owned by ssl_: records from the peer, waiting for OpenSSL
  BIO* network_out_;  // owned by ssl_: records from OpenSSL, waiting for the inner stream
  std::array<std::uint8_t, inner_read_size> read_buffer_{};
  std::vector<std::uint8_t> send_buffer_;  // only the writer holding writing_ touches it
  bool writing_ = false;
  Waker writer_done_;
};

}  // namespace

SslContextPtr adopt_ssl_context(SSL_CTX* context) { return SslContextPtr(context, SSL_CTX_free); }

namespace {

// The address a certificate was checked against when no name was sent.
std::string peer_address(const TlsStream& stream) {
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(stream.ssl()));
  if (ip == nullptr) return "the server";
  std::string text(ip);
  OPENSSL_free(ip);
  return text;
}

}  // namespace

asio::awaitable<std::expected<BoxedStream, TlsHandshakeFailure>> tls_client_handshake_checked(
    BoxedStream inner, SslContextPtr context, std::string server_name, HostNameCheck host_name_check) {
  using Failure = TlsHandshakeFailure;
  auto log = log::module<"tethra::stream::tls">();
  ERR_clear_error();
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  BIO* network_in = BIO_new(BIO_s_mem());
  BIO* network_out = BIO_new(BIO_s_mem());
  if (!ssl || !network_in || !network_out) {
    BIO_free(network_in);
    BIO_free(network_out);
    co_return std::unexpected(Failure{last_ssl_error(), std::nullopt});
  }
  // An empty input buffer means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(network_in, -1);
  BIO_set_mem_eof_return(network_out, -1);
  SSL_set_bio(ssl.get(), network_in, network_out);
  SSL_set_connect_state(ssl.get());
  if (!server_name.empty()) {
    if (SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) {
      co_return std::unexpected(Failure{last_ssl_error(), std::nullopt});
    }
    if (host_name_check == HostNameCheck::Require && SSL_set1_host(ssl.get(), server_name.c_str()) != 1) {
      co_return std::unexpected(Failure{last_ssl_error(), std::nullopt});
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(ssl), network_in, network_out, executor);
  auto done = co_await stream->handshake();
  if (!done) {
    log->debug("TLS handshake failed: {}", done.error().message());
    Failure failure{done.error(), std::nullopt};
    if (auto problem = stream->certificate_problem()) {
      // A name or address that no root vouches for: a company's intercepting proxy, most often.
      failure.untrusted = fmt::format("The certificate of {} is not trusted ({})",
                                      server_name.empty() ? peer_address(*stream) : server_name, *problem);
      log->error("{}", *failure.untrusted);
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return BoxedStream(std::move(stream));
}

asio::awaitable<IoResult<BoxedStream>> tls_client_handshake(BoxedStream inner, SslContextPtr context,
                                                            std::string server_name, HostNameCheck host_name_check) {
  auto done = co_await tls_client_handshake_checked(std::move(inner), std::move(context), std::move(server_name),
                                                    host_name_check);
  if (!done) co_return std::unexpected(done.error().error);
  co_return std::move(*done);
}

std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void ensure_default_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto log = log::module<"tethra::stream::tls">();
    log->debug("Installing the default cryptography back end");
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      log->error("Failed to set crypto provider: {}", openssl_error_text("OPENSSL_init_ssl failed"));
    }
  });
}

}  // namespace tethra
