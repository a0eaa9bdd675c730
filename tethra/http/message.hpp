#pragma once
// The pure half of the HTTP/1.1 client: URLs, the response head, body framing and redirects.
// Nothing here touches a socket, so the client's live path and the tests run the same code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tethra/base/bytes.hpp"
#include "tethra/base/result.hpp"

namespace tethra::http {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Bounds on what a server can make us hold. A developer disk image is tens of megabytes; a TSS
// answer is kilobytes. Anything far beyond is a broken or hostile server.
inline constexpr std::size_t max_head_size = 64 * 1024;
inline constexpr std::size_t max_chunk_size_line = 4096;
inline constexpr std::uint64_t max_body_size = std::uint64_t{1} << 30;

struct ParsedUrl {
  std::string host;       // an IPv6 literal without its brackets
  std::string authority;  // host and port as written, without user information
  std::string path;       // with query and fragment, always starting with "/"
  std::uint16_t port = 0;
  bool https = false;

  bool operator==(const ParsedUrl&) const = default;
};

Result<ParsedUrl> parse_url(std::string_view url);

struct HttpHead {
  std::uint16_t status = 0;
  HttpHeaders headers;  // in arrival order, names and values trimmed
};

// The bytes before the blank line that ends the head.
Result<HttpHead> parse_head(std::span<const std::uint8_t> head);

// Appends one header line to a request being composed.
void push_header(Bytes& request, std::string_view name, std::string_view value);

// First position of `needle` in `haystack`.
std::optional<std::size_t> find_subsequence(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle);

// Header names compare so.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The text with ASCII letters in lower case.
std::string ascii_lowercase(std::string_view text);

// RFC 3986 2.1: "%41" as "A"; nothing for a "%" without two hexadecimal digits after it.
std::optional<std::string> percent_decode(std::string_view text);

// "host:port", an IPv6 literal in brackets, as a CONNECT target and a log line name an endpoint.
std::string host_and_port(std::string_view host, std::uint16_t port);

// The first header with this name, ignoring ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// How the body after the head ends.
struct BodyFraming {
  enum class Kind { Chunked, ContentLength, UntilClose };
  Kind kind = Kind::UntilClose;
  std::uint64_t length = 0;  // ContentLength only
};

// A Content-Length above max_body_size is refused here, before any of the body is read.
Result<BodyFraming> body_framing(const HttpHeaders& headers);

// Chunked transfer coding, decoded as bytes arrive. feed() takes what it can from the front of
// `bytes` and says how many it used; the caller keeps the rest and offers it again with more.
// What it keeps back is never more than a chunk-size line or the two bytes after a chunk's data.
class ChunkedDecoder {
 public:
  Result<std::size_t> feed(std::span<const std::uint8_t> bytes, Bytes& body);
  // The zero-size chunk has been seen; trailers after it are ignored.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, DataEnd, Done };
  State state_ = State::SizeLine;
  std::uint64_t remaining_ = 0;
};

// A whole chunked body, as it stood when the connection ended.
Result<Bytes> decode_chunked(std::span<const std::uint8_t> body);

// What a 206 answer holds (RFC 9110 14.4): its first and last byte, and the whole length when the
// server knows it.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};

// "bytes 100-199/1000" or "bytes 100-199/*"; nothing for any other form or an impossible range.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The URL a Location value points to, seen from `base`.
Result<std::string> resolve_redirect(std::string_view base, std::string_view location);

}  // namespace tethra::http
