#include "tethra/http/client.hpp"

#include <sys/mman.h>

#include <array>
#include <string>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tethra/base/base64.hpp"
#include "tethra/http/proxy.hpp"
#include "tethra/http/roots.hpp"
#include "tethra/base/log.hpp"
#include "tethra/stream/socket_stream.hpp"
#include "tethra/stream/tls_stream.hpp"

namespace tethra::http {
namespace {

constexpr auto& logger = log::module<"tethra::http">;

constexpr std::size_t read_size = 256 * 1024;
// A Content-Length above this still works; the body then grows as it arrives instead.
constexpr std::uint64_t max_body_reservation = std::uint64_t{256} << 20;
constexpr std::size_t max_redirects = 10;
constexpr std::string_view head_end_marker = "\r\n\r\n";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Each address the resolver gives, in order, until one accepts; the last failure otherwise.
// `proxy` is the proxy's choice when the host is that proxy: a failure then names it and the
// variable that set it, which is what a person can change.
asio::awaitable<Result<BoxedStream>> connect(const std::string& host, std::uint16_t port,
                                             const ProxyChoice* proxy = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  std::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || endpoints.empty()) {
    // The display text says only that the socket failed: the name is what a person can fix.
    auto cause = fmt::format("The name {}{} does not resolve ({})", host,
                             proxy ? fmt::format(" of the proxy in {}", proxy->variable) : std::string(),
                             ec ? ec.message() : std::string("no address"));
    logger()->error("{}", cause);
    auto failure =
        ec ? TethraError::socket(ec) : TethraError(TethraError::Kind::Socket, "could not resolve to any address");
    co_return fail(std::move(failure).with_cause(std::move(cause)));
  }
  std::error_code last;
  for (const auto& entry : endpoints) {
    auto stream = co_await connect_tcp(entry.endpoint());
    if (stream) co_return std::move(*stream);
    last = stream.error();
  }
  if (!proxy) co_return fail(TethraError::socket(last));
  auto cause = fmt::format("No proxy answers at {} ({}); {} names it", proxy->proxy.address(), last.message(),
                           proxy->variable);
  logger()->error("{}", cause);
  co_return fail(TethraError::socket(last).with_cause(std::move(cause)));
}

asio::awaitable<Result<HttpHead>> read_head(ByteStream& stream, Bytes& buffer);

void push_proxy_authorization(Bytes& request, const Proxy& proxy) {
  if (!proxy.credentials) return;
  push_header(request, "Proxy-Authorization", "Basic " + bytes::base64_encode(as_bytes(*proxy.credentials)));
}

// RFC 9110 9.3.6: asks the proxy for a TCP tunnel to the server. TLS then runs through it with
// the server itself, checked exactly as without a proxy: the proxy sees only encrypted bytes.
asio::awaitable<Result<void>> open_tunnel(ByteStream& stream, const ProxyChoice& choice, const ParsedUrl& url) {
  const std::string target = host_and_port(url.host, url.port);
  Bytes request;
  append(request, fmt::format("CONNECT {} HTTP/1.1\r\n", target));
  append(request, fmt::format("Host: {}\r\n", target));
  push_proxy_authorization(request, choice.proxy);
  append(request, "\r\n");
  if (auto written = co_await stream.write_all(request); !written) co_return fail(TethraError::socket(written.error()));
  if (auto flushed = co_await stream.flush(); !flushed) co_return fail(TethraError::socket(flushed.error()));

  Bytes received;
  auto head = co_await read_head(stream, received);
  if (!head) co_return fail(head.error());
  if (head->status < 200 || head->status > 299) {
    // The sentence shown is a socket's failure, like any other way of not reaching the server;
    // the proxy's answer is the cause a person can act on.
    auto cause = fmt::format("The proxy at {} refused the tunnel to {}: HTTP {}", choice.proxy.address(), target,
                             head->status);
    // Some proxies answer 401 rather than 407 to credentials they do not accept; a CONNECT has no other user.
    if (head->status == 407 || head->status == 401) {
      cause += choice.proxy.credentials
                   ? fmt::format(" (it does not accept the user name and password in {})", choice.variable)
                   : fmt::format(" (it wants a user name and password: http://user:password@host:port in {})",
                                 choice.variable);
    }
    logger()->error("{}", cause);
    co_return fail(TethraError::socket(make_error_code(asio::error::connection_refused)).with_cause(std::move(cause)));
  }
  // Nothing may come before the server's first TLS record, which answers ours.
  if (!received.empty()) co_return fail(TethraError::http("the proxy sent data after accepting the tunnel"));
  logger()->debug("tunnel to {} open through the proxy at {}", target, choice.proxy.address());
  co_return Result<void>{};
}

asio::awaitable<Result<BoxedStream>> secure(BoxedStream stream, const std::string& host,
                                            const std::string& extra_roots) {
  auto context = make_https_context(host, extra_roots);
  if (!context) co_return fail(context.error());
  // RFC 6066 3: an IP address is never sent as a server name; the context checks it instead.
  std::error_code ec;
  asio::ip::make_address(host, ec);
  const bool ip_literal = !ec;
  // Named first: GCC 12 frees a temporary from a conditional in a co_await argument twice.
  std::string server_name = ip_literal ? std::string() : host;
  HostNameCheck check = ip_literal ? HostNameCheck::None : HostNameCheck::Require;
  auto secured = co_await tls_client_handshake_checked(std::move(stream), *context, std::move(server_name), check);
  if (!secured) {
    auto failure = TethraError::socket(secured.error().error);
    if (secured.error().untrusted) failure = std::move(failure).with_cause(std::move(*secured.error().untrusted));
    co_return fail(std::move(failure));
  }
  co_return std::move(*secured);
}

// Through a proxy, plain http asks the proxy for the whole URL (RFC 9112 3.2.2, the absolute form).
Bytes compose_request(HttpMethod method, const ParsedUrl& url, const HttpHeaders& headers, const Bytes& body,
                      const Proxy* proxy = nullptr) {
  Bytes request;
  const std::string target = proxy ? fmt::format("http://{}{}", url.authority, url.path) : url.path;
  append(request, fmt::format("{} {} HTTP/1.1\r\n", method_name(method), target));
  append(request, fmt::format("Host: {}\r\n", url.authority));
  append(request, "Connection: close\r\n");
  if (proxy) push_proxy_authorization(request, *proxy);
  if (!body.empty()) append(request, fmt::format("Content-Length: {}\r\n", body.size()));
  for (const auto& [name, value] : headers) push_header(request, name, value);
  append(request, "\r\n");
  request.insert(request.end(), body.begin(), body.end());
  return request;
}

// Filling tens of MiB of fresh memory 4 KiB page by page costs more CPU than receiving it: ask
// for 2 MiB pages where the system leaves that to the program. Only a hint; nothing changes if
// the system refuses it.
void prefer_huge_pages(Bytes& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto first = (start + huge - 1) & ~(huge - 1);
  const auto last = (start + buffer.capacity()) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

// Appends one read to `buffer`, in place: a body of tens of MiB is copied once, from the kernel
// (or TLS) straight into its vector. False once the server has closed the connection.
asio::awaitable<Result<bool>> read_more(ByteStream& stream, Bytes& buffer) {
  const std::size_t before = buffer.size();
  buffer.resize(before + read_size);
  auto n = co_await stream.read_some(std::span(buffer).subspan(before));
  buffer.resize(before + (n ? *n : 0));
  if (!n && n.error() == asio::error::eof) co_return false;
  if (!n) co_return fail(TethraError::socket(n.error()));
  co_return true;
}

// The head, and in `buffer` whatever of the body came with it.
asio::awaitable<Result<HttpHead>> read_head(ByteStream& stream, Bytes& buffer) {
  for (;;) {
    if (auto end = find_subsequence(buffer, as_bytes(head_end_marker)); end && *end <= max_head_size) {
      auto head = parse_head(std::span(buffer).first(*end));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*end + head_end_marker.size()));
      co_return head;
    }
    // A head is a few hundred bytes; a server sending on without ever ending it is not answering.
    if (buffer.size() > max_head_size + head_end_marker.size()) {
      co_return fail(TethraError::http("HTTP header block larger than 64 KiB"));
    }
    auto more = co_await read_more(stream, buffer);
    if (!more) co_return fail(more.error());
    if (!*more) co_return fail(TethraError::http("connection closed before HTTP headers were complete"));
  }
}

void report(const HttpProgress& progress, std::uint64_t received, std::optional<std::uint64_t> total) {
  if (progress) progress(received, total);
}

// The body as it is read: all of it kept in `held`, or, with a sink, handed on after each read so
// that only the latest read waits in memory.
class BodyOut {
 public:
  BodyOut(Bytes received, const HttpBodySink& sink) : held_(std::move(received)), sink_(sink) {}

  Bytes& held() { return held_; }
  bool streams() const { return static_cast<bool>(sink_); }
  std::uint64_t size() const { return passed_ + held_.size(); }

  // Drops whatever lies beyond the body's first `length` bytes: it belongs to no one.
  void keep_first(std::uint64_t length) {
    if (size() > length) held_.resize(static_cast<std::size_t>(length - passed_));
  }

  Result<void> pass_on() {
    if (!sink_ || held_.empty()) return {};
    auto passed = sink_(held_);
    passed_ += held_.size();
    held_.clear();
    return passed;
  }

  Bytes take() && { return std::move(held_); }

 private:
  Bytes held_;
  std::uint64_t passed_ = 0;
  const HttpBodySink& sink_;
};

asio::awaitable<Result<Bytes>> read_chunked_body(ByteStream& stream, Bytes pending, BodyOut out,
                                                 const HttpProgress& progress) {
  ChunkedDecoder decoder;
  for (;;) {
    auto used = decoder.feed(pending, out.held());
    if (!used) co_return fail(used.error());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
    if (auto passed = out.pass_on(); !passed) co_return fail(passed.error());
    report(progress, out.size(), std::nullopt);
    // Trailers after the last chunk are of no use to us; the server is told to close anyway.
    if (decoder.done()) co_return std::move(out).take();
    auto more = co_await read_more(stream, pending);
    if (!more) co_return fail(more.error());
    if (!*more) co_return fail(TethraError::http("connection closed before the last chunk of a chunked HTTP body"));
  }
}

asio::awaitable<Result<Bytes>> read_sized_body(ByteStream& stream, BodyOut out, std::uint64_t length,
                                               const HttpProgress& progress) {
  if (!out.streams()) {
    // Room for the whole body and one read beyond it, so the vector never moves while it fills.
    // Only the announced length sets it, so a liar is held to a reservation it cannot fill.
    out.held().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, max_body_reservation)) + read_size);
    prefer_huge_pages(out.held());
  }
  for (;;) {
    out.keep_first(length);
    if (auto passed = out.pass_on(); !passed) co_return fail(passed.error());
    report(progress, out.size(), length);
    if (out.size() >= length) break;
    auto more = co_await read_more(stream, out.held());
    if (!more) co_return fail(more.error());
    // A cut connection would otherwise pass a truncated file off as the whole of it.
    if (!*more) {
      co_return fail(TethraError::http(fmt::format("connection closed after {} of {} HTTP body bytes", out.size(), length)));
    }
  }
  co_return std::move(out).take();
}

asio::awaitable<Result<Bytes>> read_body_to_end(ByteStream& stream, BodyOut out, const HttpProgress& progress) {
  for (;;) {
    if (auto passed = out.pass_on(); !passed) co_return fail(passed.error());
    report(progress, out.size(), std::nullopt);
    if (out.size() > max_body_size) co_return fail(TethraError::http("HTTP body larger than the limit of 1 GiB"));
    auto more = co_await read_more(stream, out.held());
    if (!more) co_return fail(more.error());
    if (!*more) co_return std::move(out).take();
  }
}

asio::awaitable<Result<Bytes>> read_body(ByteStream& stream, const BodyFraming& framing, Bytes received,
                                         const HttpProgress& progress, const HttpBodySink& sink) {
  // Named values: GCC 12 destroys a temporary handed to a coroutine twice.
  if (framing.kind == BodyFraming::Kind::Chunked) {
    BodyOut out({}, sink);
    co_return co_await read_chunked_body(stream, std::move(received), std::move(out), progress);
  }
  BodyOut out(std::move(received), sink);
  switch (framing.kind) {
    case BodyFraming::Kind::Chunked: break;
    case BodyFraming::Kind::ContentLength:
      co_return co_await read_sized_body(stream, std::move(out), framing.length, progress);
    case BodyFraming::Kind::UntilClose: co_return co_await read_body_to_end(stream, std::move(out), progress);
  }
  co_return fail(TethraError::internal_error("unknown body framing"));
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view method_name(HttpMethod method) { return method == HttpMethod::Post ? "POST" : "GET"; }

asio::awaitable<Result<HttpResponse>> send_once(HttpMethod method, std::string url, HttpHeaders headers, Bytes body,
                                                HttpProgress progress, HttpSinkChoice sink, HttpSettings settings) {
  auto parsed = parse_url(url);
  if (!parsed) co_return fail(parsed.error());
  logger()->debug("{} {} ({} body bytes)", method_name(method), url, body.size());
  if (parsed->https && !is_valid_server_name(parsed->host)) {
    co_return fail(TethraError::http(fmt::format("invalid TLS server name `{}`", parsed->host)));
  }

  // Chosen again for every hop of a redirect: the next host may be exempt, or of the other scheme.
  auto proxy = choose_proxy(*parsed, settings);
  if (!proxy) co_return fail(proxy.error());
  const ProxyChoice* via = *proxy ? &**proxy : nullptr;
  if (via) logger()->debug("through the proxy at {} ({})", via->proxy.address(), via->variable);

  Result<BoxedStream> stream = fail(TethraError::internal_error("no connection"));
  if (via) {
    stream = co_await connect(via->proxy.host, via->proxy.port, via);
  } else {
    stream = co_await connect(parsed->host, parsed->port);
  }
  if (!stream) co_return fail(stream.error());
  if (parsed->https) {
    if (via) {
      if (auto tunnel = co_await open_tunnel(**stream, *via, *parsed); !tunnel) co_return fail(tunnel.error());
    }
    stream = co_await secure(std::move(*stream), parsed->host, settings.extra_roots);
    if (!stream) co_return fail(stream.error());
  }
  ByteStream& connection = **stream;

  Bytes request = compose_request(method, *parsed, headers, body, via && !parsed->https ? &via->proxy : nullptr);
  if (auto written = co_await connection.write_all(request); !written) co_return fail(TethraError::socket(written.error()));
  if (auto flushed = co_await connection.flush(); !flushed) co_return fail(TethraError::socket(flushed.error()));

  Bytes received;
  auto head = co_await read_head(connection, received);
  if (!head) co_return fail(head.error());
  std::optional<std::string> cause;
  if (via && !parsed->https && head->status == 407) {
    // The download's sentence names the status; which credentials to change is the cause.
    cause = fmt::format("The proxy at {} wants a user name and password that it accepts, given as "
                        "http://user:password@host:port in {}", via->proxy.address(), via->variable);
    logger()->error("{}", *cause);
  }
  // The proxy's refusal stays the cause of whatever goes wrong with its answer.
  const auto failed = [&cause](TethraError error) {
    return fail(cause ? std::move(error).with_cause(*cause) : std::move(error));
  };
  auto framing = body_framing(head->headers);
  if (!framing) co_return failed(framing.error());
  HttpBodySink body_sink;
  if (sink && !(is_redirect(head->status) && find_header(head->headers, "location"))) {
    auto chosen = sink(*head);
    if (!chosen) co_return failed(chosen.error());
    body_sink = std::move(*chosen);
  }
  auto response_body = co_await read_body(connection, *framing, std::move(received), progress, body_sink);
  if (!response_body) co_return failed(response_body.error());
  co_return HttpResponse{.status = head->status,
                         .headers = std::move(head->headers),
                         .body = std::move(*response_body),
                         .cause = std::move(cause)};
}

asio::awaitable<Result<HttpResponse>> HttpRequest::send() const {
  HttpMethod next_method = method;
  std::string next_url = url;
  HttpHeaders next_headers = headers;
  Bytes next_body = body;
  for (std::size_t redirects = 0;; ++redirects) {
    auto response = co_await send_once(next_method, next_url, next_headers, next_body, progress, sink, settings);
    if (!response) co_return response;
    auto location = response->header("location");
    if (!is_redirect(response->status) || !location) co_return response;
    if (redirects == max_redirects) co_return fail(TethraError::http("too many redirects (>10)"));

    // An absolute location is taken as it is; a bad one fails when the next request parses it.
    auto resolved = resolve_redirect(next_url, *location);
    if (!resolved) co_return fail(resolved.error());
    next_url = std::move(*resolved);
    logger()->debug("following {} redirect to {}", response->status, next_url);
    // RFC 9110 15.4: after 301, 302 and 303 the request becomes a GET without content;
    // 307 and 308 repeat it unchanged.
    if (response->status == 301 || response->status == 302 || response->status == 303) {
      next_method = HttpMethod::Get;
      next_body.clear();
      std::erase_if(next_headers, [](const auto& header) {
        return equals_ignoring_case(header.first, "content-type") || equals_ignoring_case(header.first, "content-length");
      });
    }
  }
}

}  // namespace tethra::http
