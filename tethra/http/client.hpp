#pragma once
// A small HTTP/1.1 client for the tool's two requests to the outside world: the developer disk
// image download (GET) and the TSS personalization request (POST). One request per connection,
// plain HTTP or HTTPS, redirects followed; no keep-alive, cookies or compression. A web proxy
// named by https_proxy / http_proxy is used as curl uses it (proxy.hpp): https through a CONNECT
// tunnel, with TLS and its checks end to end with the server, plain http in the absolute form.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/base/utf8.hpp"
#include "tethra/http/message.hpp"
#include "tethra/http/settings.hpp"
#include "tethra/base/result.hpp"

namespace tethra::http {

enum class HttpMethod { Get, Post };

std::string_view method_name(HttpMethod method);

// Body bytes received so far, and the total when the server announced it.
using HttpProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// A body's pieces in arrival order, for a body that should not wait in memory: a large download
// written to disk as it comes keeps what arrived when the connection is cut.
using HttpBodySink = std::function<Result<void>(std::span<const std::uint8_t> piece)>;
// Asked once the head of the answer that ends the exchange is in (never for a redirect that is
// followed): a sink for its body, or an empty one to keep the body in HttpResponse::body. A
// failure ends the exchange with it, unread.
using HttpSinkChoice = std::function<Result<HttpBodySink>(const HttpHead& head)>;

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  Bytes body;
  // What a person can act on when the answer is a proxy's refusal rather than the server's (which
  // credentials to change), for the caller's failure to carry.
  std::optional<std::string> cause;

  std::string text() const { return bytes::lossy_utf8(body); }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;  // sent in this order after the built-in ones
  Bytes body;
  HttpProgress progress;  // optional; told about each read of the body
  HttpSinkChoice sink;    // optional; the body stays in memory without it
  HttpSettings settings;  // the proxies and extra roots that the caller chose

  HttpRequest& with_header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpRequest with_header(std::string name, std::string value) && {
    return std::move(with_header(std::move(name), std::move(value)));
  }

  // Follows up to 10 redirects. The request is borrowed: await the result at once.
  asio::awaitable<Result<HttpResponse>> send() const;
};

// One connection and one exchange, no redirects.
asio::awaitable<Result<HttpResponse>> send_once(HttpMethod method, std::string url, HttpHeaders headers, Bytes body,
                                                HttpProgress progress = {}, HttpSinkChoice sink = {},
                                                HttpSettings settings = {});

}  // namespace tethra::http
