/*
 * Tests an HTTP client from its parsing helpers up to whole exchanges over real sockets. The first
 * half feeds tables of input and expected result to the URL, redirect, head, framing, range and
 * chunk decoders, and compares error texts word for word. The second half sends requests to a
 * scripted server that runs on its own thread in the same process; `converse` ties the two
 * together and returns both the client's result and the requests the server recorded. The HTTPS
 * tests add a throwaway authority, written to a temporary file that the request's settings point
 * to.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "stream_test_support.hpp"
#include "test_certs.hpp"
#include "tethra/http/client.hpp"
#include "tethra/http/message.hpp"
#include "tethra/http/roots.hpp"

namespace tethra::http {
namespace {

using test::run_coroutine;

// The span only points into `text`, so the string behind it has to outlive every use of the
// result. The table tests pass strings held by the case itself.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The error text of a failed result, or a note that it did not fail.
template <typename T>
std::string error_text(const Result<T>& result) {
  // The fallback text lets a test that expects a failure compare strings straight away: an
  // unexpected success shows up as a mismatch and no absent error is read.
  return result ? "(no error)" : result.error().text();
}

// ---- URLs ----

struct UrlCase {
  const char* name;
  std::string url;
  // An empty value marks a row that must fail; `error` is read only for those rows.
  std::optional<ParsedUrl> expected;
  // Holds just the part after the colon. The test puts "invalid URL `...`: " in front of it, so
  // the full message must also quote the URL exactly as given.
  std::string error;  // the reason, when it fails
};

TEST(HttpUrl, ParsesOrNamesTheReason) {
  const std::vector<UrlCase> cases = {
      {"https with nothing after the host", "https://example.com", ParsedUrl{"example.com", "example.com", "/", 443, true}, ""},
      {"port, query and fragment", "http://host:8080/a?b#c", ParsedUrl{"host", "host:8080", "/a?b#c", 8080, false}, ""},
      {"user information up to the last @", "http://u:p@x@host.example:81/p",
       ParsedUrl{"host.example", "host.example:81", "/p", 81, false}, ""},
      {"IPv6 literal with port", "http://[::1]:8080/", ParsedUrl{"::1", "[::1]:8080", "/", 8080, false}, ""},
      {"IPv6 literal, text after the bracket ignored", "https://[fe80::1]x/p",
       ParsedUrl{"fe80::1", "[fe80::1]x", "/p", 443, true}, ""},
      {"query right after the authority", "http://h?a=1", ParsedUrl{"h", "h", "/?a=1", 80, false}, ""},
      {"fragment right after the authority", "http://h#f", ParsedUrl{"h", "h", "/#f", 80, false}, ""},
      {"plus sign before the port", "http://h:+80", ParsedUrl{"h", "h:+80", "/", 80, false}, ""},
      {"highest port", "http://h:65535/", ParsedUrl{"h", "h:65535", "/", 65535, false}, ""},
      {"scheme in capitals", "HTTP://h/", std::nullopt, "scheme must be http or https"},
      {"other scheme", "ftp://h/", std::nullopt, "scheme must be http or https"},
      {"nothing after the scheme", "http://", std::nullopt, "missing host"},
      {"path right after the scheme", "http:///x", std::nullopt, "missing host"},
      {"port without host", "http://:80/", std::nullopt, "missing host"},
      {"user information without host", "http://u@/x", std::nullopt, "missing host"},
      {"unterminated IPv6 literal", "http://[::1/x", std::nullopt, "unterminated IPv6 literal"},
      {"empty port", "http://h:/", std::nullopt, "invalid port"},
      {"lone plus", "http://h:+/", std::nullopt, "invalid port"},
      {"lone minus", "http://h:-/", std::nullopt, "invalid port"},
      {"negative port", "http://h:-1/", std::nullopt, "invalid port"},
      {"port overflow", "http://h:65536/", std::nullopt, "invalid port"},
      {"letter in the port", "http://h:8a/", std::nullopt, "invalid port"},
      {"bad port after IPv6 literal", "http://[::1]:x/", std::nullopt, "invalid port"},
  };
  // The ASSERT lines guard the dereferences after them and leave the whole test at the first
  // failure, so later rows are then not run. The EXPECT lines let the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_url(c.url);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), TethraError::Kind::Http);
      EXPECT_EQ(parsed.error().text(), "invalid URL `" + c.url + "`: " + c.error);
    }
  }
}

struct RedirectCase {
  const char* name;
  // The URL of the request that was redirected; its scheme and authority are reused unless
  // `location` is absolute.
  std::string base;
  std::string location;
  std::string expected;
};

TEST(HttpUrl, ResolvesRedirectsAgainstTheBase) {
  const std::vector<RedirectCase> cases = {
      {"absolute http", "https://a/x", "http://b/y", "http://b/y"},
      {"absolute and broken, left to the next request", "https://a/x", "https://", "https://"},
      {"from the root, user information dropped", "https://u@a:444/x/y?q", "/z", "https://a:444/z"},
      {"relative to the directory", "http://h/a/b?q", "next", "http://h/a/next"},
      {"relative to an empty path", "http://h", "n", "http://h/n"},
      {"relative, a slash in the query is not a directory", "http://h/a/b?x=/y", "n", "http://h/a/n"},
      {"scheme-relative is a path on the same server", "https://h/a", "//other/p", "https://h//other/p"},
      {"IPv6 authority kept as written", "http://[::1]:81/a/b", "c?d", "http://[::1]:81/a/c?d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_redirect(c.base, c.location);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved, c.expected);
  }
  // The base is parsed even though the location is what changes, so a bad base fails with the same
  // message `parse_url` gives, naming the base.
  EXPECT_EQ(error_text(resolve_redirect("ftp://h/", "x")), "invalid URL `ftp://h/`: scheme must be http or https");
}

// ---- The response head ----

struct HeadCase {
  const char* name;
  std::string head;
  // Compared, like `headers`, only when `error` is empty; the failing rows just hold 0.
  std::uint16_t status;
  HttpHeaders headers;
  std::string error;
};

TEST(HttpHead, ParsesStatusAndHeaders) {
  // Each head is given without the blank line that ends it on the wire. A header splits at its
  // first colon, so "X-A:b:c" has the value "b:c", and both sides are trimmed, so " x : y" becomes
  // "x" and "y". A single byte that is not UTF-8 fails the whole head, while a line without a
  // colon is merely dropped.
  const std::vector<HeadCase> cases = {
      {"status line and trimmed headers", "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nX-A:b:c", 200,
       {{"Content-Type", "text/plain"}, {"X-A", "b:c"}}, ""},
      {"runs of whitespace, reason ignored", "HTTP/1.1\t 404  Not Found", 404, {}, ""},
      {"plus sign before the status", "HTTP/1.1 +301", 301, {}, ""},
      {"lines without a colon skipped, folded lines with one kept", "HTTP/1.1 200 OK\r\nA: 1\r\n  folded\r\nbogus\r\n x : y",
       200, {{"A", "1"}, {"x", "y"}}, ""},
      {"empty name and value", "HTTP/1.0 500\r\n:\r\n", 500, {{"", ""}}, ""},
      {"empty head", "", 0, {}, "empty HTTP response"},
      {"no status code", "HTTP/1.1", 0, {}, "malformed HTTP status line: HTTP/1.1"},
      {"status with letters", "HTTP/1.1 2OO OK\r\nA: b", 0, {}, "malformed HTTP status line: HTTP/1.1 2OO OK"},
      {"status beyond 16 bits", "HTTP/1.1 65536 X", 0, {}, "malformed HTTP status line: HTTP/1.1 65536 X"},
      {"empty status line", "\r\nA: b", 0, {}, "malformed HTTP status line: "},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nA: \xff", 0, {}, "non-UTF-8 HTTP header block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = parse_head(as_bytes(c.head));
    if (!c.error.empty()) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->headers, c.headers);
  }
}

TEST(HttpHead, HeaderLookupIgnoresAsciiCaseAndTakesTheFirst) {
  // Two names that differ only in case, so the lookup has to pick by position, and a body with a
  // byte that cannot occur in UTF-8.
  HttpResponse response{
      .status = 200, .headers = {{"X-One", "1"}, {"x-one", "2"}}, .body = {'a', 0xff, 'b'}, .cause = {}};
  EXPECT_EQ(response.header("X-ONE"), "1");
  EXPECT_EQ(response.header("X-Two"), std::nullopt);
  // The 0xff byte becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(response.text(), "a\xEF\xBF\xBD" "b");
}

struct FramingCase {
  const char* name;
  HttpHeaders headers;
  BodyFraming::Kind kind;
  // Zero for the kinds that carry no length of their own.
  std::uint64_t length;
};

TEST(HttpHead, FramingComesFromTheFirstFramingHeader) {
  // Transfer-Encoding is looked at before Content-Length, and only its first occurrence: with
  // "gzip" first and "chunked" in a second header the body runs until the connection closes. A
  // length that does not parse, such as "12abc", is treated as if the header were missing and is
  // no error.
  const std::vector<FramingCase> cases = {
      {"chunked anywhere in the coding list", {{"Transfer-Encoding", "gzip, Chunked"}, {"Content-Length", "3"}},
       BodyFraming::Kind::Chunked, 0},
      {"only the first transfer-encoding counts", {{"transfer-encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       BodyFraming::Kind::UntilClose, 0},
      {"content length with plus", {{"content-LENGTH", "+12"}}, BodyFraming::Kind::ContentLength, 12},
      {"content length with letters counts as absent", {{"Content-Length", "12abc"}}, BodyFraming::Kind::UntilClose, 0},
      {"nothing", {}, BodyFraming::Kind::UntilClose, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = body_framing(c.headers);
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->kind, c.kind);
    EXPECT_EQ(framing->length, c.length);
  }
  // 1 GiB is 1073741824 bytes, so this length is one byte too many. It is refused from the header
  // alone, before there is a body to read.
  EXPECT_EQ(error_text(body_framing({{"Content-Length", "1073741825"}})),
            "HTTP body of 1073741825 bytes is larger than the limit of 1 GiB");
}

TEST(HttpHead, ContentRangeTakesOnlyWhatCanBeTrue) {
  struct Case {
    const char* value;
    // An empty `first` marks a value that must be refused. An empty `complete` beside a filled
    // `first` stands for "*", a total the server does not know.
    std::optional<std::uint64_t> first, last, complete;
  };
  // Positions are inclusive and count from zero, so the last must not be below the first and must
  // be below the total: "0-10/10" would need 11 bytes. The long row uses the largest total that
  // fits 64 bits, 2^64-1, with its last position one lower; 2^64 itself overflows and is refused.
  // Signs are refused here, although ports, statuses and Content-Length accept a plus.
  const Case cases[] = {
      {"bytes 100-199/1000", 100, 199, 1000},
      {"Bytes 0-0/1", 0, 0, 1},
      {"bytes 5-9/*", 5, 9, std::nullopt},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615", 18446744073709551614u,
       18446744073709551614u, 18446744073709551615u},
      // None of these is a range a client may write at the end of what it has.
      {"bytes 9-5/10", {}, {}, {}},
      {"bytes 0-10/10", {}, {}, {}},
      {"bytes */1000", {}, {}, {}},
      {"bytes -1-5/10", {}, {}, {}},
      {"bytes 1-5/10x", {}, {}, {}},
      {"bytes 1-+5/10", {}, {}, {}},
      {"items 1-5/10", {}, {}, {}},
      {"bytes 1-18446744073709551616/*", {}, {}, {}},
      {"bytes ", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto range = parse_content_range(c.value);
    ASSERT_EQ(range.has_value(), c.first.has_value());
    // Both sides agree on success by now, so past this line the expected `first` and `last` are
    // set too.
    if (!range) continue;
    EXPECT_EQ(range->first, *c.first);
    EXPECT_EQ(range->last, *c.last);
    EXPECT_EQ(range->complete, c.complete);
  }
}

TEST(HttpRequestBytes, PushHeaderWritesOneLine) {
  // Starts with a byte already in place to show that the header is appended and leaves earlier
  // content alone.
  Bytes request = {'x'};
  push_header(request, "X-Name", "a value");
  EXPECT_EQ(as_text(request), "xX-Name: a value\r\n");
}

struct SearchCase {
  const char* name;
  std::string haystack;
  std::string needle;
  // The offset of the match, or empty when there is none.
  std::optional<std::size_t> expected;
};

TEST(HttpRequestBytes, FindSubsequenceFindsTheFirstMatch) {
  // In the partial-match row the search gets three bytes into the needle at offset 0 and then
  // meets a second \r. That \r, at offset 3, begins the real match, so a search that skipped past
  // the mismatching byte would miss it. An empty needle matches at offset 0.
  const std::vector<SearchCase> cases = {
      {"at the start", "\r\n\r\nx", "\r\n\r\n", 0},
      {"after a partial match", "\r\n\r\r\n\r\n", "\r\n\r\n", 3},
      {"first of two", "ab ab", "ab", 0},
      {"absent", "\r\n\r", "\r\n\r\n", std::nullopt},
      {"needle longer than haystack", "a", "ab", std::nullopt},
      {"empty needle", "abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_subsequence(as_bytes(c.haystack), as_bytes(c.needle)), c.expected);
  }
}

// ---- Chunked bodies ----

struct ChunkedCase {
  const char* name;
  std::string wire;
  // Empty when decoding must fail, with `error` then holding the full message. An empty string is
  // a success with no bytes.
  std::optional<std::string> body;
  std::string error;
};

// These two strings have to stay above `chunked_cases`: objects at namespace scope in one source
// file are initialised in the order they are defined, and the table copies them.
const std::string cut_chunked = "connection closed before the last chunk of a chunked HTTP body";
const std::string bad_chunked = "malformed chunked HTTP body";

// Sizes are hexadecimal: "a;name=v" announces 10 bytes and "+B " 11, which together make the
// 21-byte body. "10000000000000000" is 2^64, one more than fits, and "40000001" is 1073741825, one
// byte over 1 GiB. The size line of 0 already ends the body, so the row without the final blank
// line still succeeds. The 5000 spaces never reach a line end, so only a bound on the size line
// can stop the decoder from waiting for more.
const std::vector<ChunkedCase> chunked_cases = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
    {"extensions, hex in both cases, plus sign, spaces", "a;name=v\r\n0123456789\r\n+B \r\nabcdefghijk\r\n0;x=y\r\n\r\n",
     "0123456789abcdefghijk", ""},
    {"trailers ignored", "3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", "abc", ""},
    {"last chunk without the final blank line", "0\r\n", "", ""},
    {"empty", "", std::nullopt, cut_chunked},
    {"cut before the last chunk", "5\r\nhello\r\n", std::nullopt, cut_chunked},
    {"cut inside the data", "5\r\nhel", std::nullopt, cut_chunked},
    {"cut inside the size line", "5", std::nullopt, cut_chunked},
    {"size not hexadecimal", "5g\r\nhello\r\n0\r\n\r\n", std::nullopt, bad_chunked},
    {"empty size", "\r\n", std::nullopt, bad_chunked},
    {"size beyond 64 bits", "10000000000000000\r\n", std::nullopt, bad_chunked},
    {"size line not UTF-8", "5\xff\r\nhello\r\n0\r\n\r\n", std::nullopt, bad_chunked},
    {"data not followed by CRLF", "5\r\nhelloXY0\r\n\r\n", std::nullopt, bad_chunked},
    {"size above the body limit", "40000001\r\n", std::nullopt, "HTTP body larger than the limit of 1 GiB"},
    {"size line that never ends", "1" + std::string(5000, ' '), std::nullopt, "HTTP chunk-size line too long"},
};

// Feeds the pieces the way the client does as reads arrive: what the decoder leaves is offered
// again with the next piece.
Result<Bytes> decode_in_pieces(std::string_view wire, const std::vector<std::size_t>& cuts) {
  // One decoder serves all the pieces, because it has to remember between calls where in a chunk
  // it stopped.
  ChunkedDecoder decoder;
  Bytes pending;
  Bytes body;
  std::size_t from = 0;
  // Runs once more than there are cuts, the last time up to the end of the wire: 10 bytes with the
  // cut {4} give the pieces 0 to 4 and 4 to 10. Cuts must ascend and lie within the wire. Once the
  // decoder is done, the remaining pieces are not offered.
  for (std::size_t i = 0; i <= cuts.size() && !decoder.done(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : wire.size();
    pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(from), wire.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
    // `feed` appends decoded bytes to `body` and returns how many bytes of `pending` it used up.
    // Exactly those are erased below; erasing more would lose half a size line, erasing fewer
    // would decode bytes twice.
    auto used = decoder.feed(pending, body);
    if (!used) return fail(used.error());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
  }
  // Running out of input is not an error to the decoder, which merely waits for more, so the
  // caller has to report it. The text must equal the one from `decode_chunked`, since the split
  // test compares the two.
  if (!decoder.done()) return fail(TethraError::http(cut_chunked));
  return body;
}

TEST(HttpChunked, DecodesWholeBodies) {
  for (const auto& c : chunked_cases) {
    SCOPED_TRACE(c.name);
    // Here the whole wire is present at once, so a cut-off body is reported by `decode_chunked`
    // itself.
    auto body = decode_chunked(as_bytes(c.wire));
    if (c.body) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(as_text(*body), *c.body);
    } else {
      EXPECT_EQ(error_text(body), c.error);
    }
  }
}

TEST(HttpChunked, SameResultSplitAtEveryByte) {
  for (const auto& c : chunked_cases) {
    if (c.wire.size() > 256) continue;  // the bounds, not the split points, are what those test
    SCOPED_TRACE(c.name);
    auto whole = decode_chunked(as_bytes(c.wire));
    // Both ends are included, so the decoder is also offered an empty piece, first with cut 0 and
    // last with a cut at the full length.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      auto split = decode_in_pieces(c.wire, {cut});
      // Success or failure must agree before either side is read: the next lines dereference both
      // values or both errors.
      ASSERT_EQ(split.has_value(), whole.has_value()) << error_text(split);
      if (whole) EXPECT_EQ(*split, *whole);
      else EXPECT_EQ(split.error().text(), whole.error().text());
    }
    // Cuts at 1, 2 and so on up to the length minus one make every piece a single byte, so each
    // size line and each CRLF arrives split.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.wire.size(); ++i) every_byte.push_back(i);
    auto bytewise = decode_in_pieces(c.wire, every_byte);
    // When both succeed, each side yields the "(no error)" text; otherwise the messages have to
    // match.
    EXPECT_EQ(error_text(bytewise), error_text(whole));
  }
}

// ---- TLS names ----

TEST(HttpTls, ServerNamesMustBeDnsNamesOrAddresses) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"updates.cdn-apple.com", true}, {"localhost", true},  {"a_b.example.", true}, {"127.0.0.1", true},
      {"::1", true},                   {"a b", false},       {"", false},          {"-a.example", false},
      {"a..b", false},                 {"host.123", false}, {std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_server_name(c.name), c.valid);
  }
}

// ---- Against a server on the loopback interface ----

// Answers each connection with the next scripted response, then closes it. Optionally speaks TLS
// (OpenSSL's own server side). Records each request as it arrived.
class ScriptedServer {
 public:
  // `certificate` may be null for plain HTTP. Otherwise OpenSSL takes its own references to the
  // certificate and key, so the caller's object is needed only during construction.
  explicit ScriptedServer(std::vector<std::string> responses, const test::TestCert* certificate = nullptr)
      : responses_(std::move(responses)) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one. Test runs side by side
    // therefore do not fight over a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: `getsockname` can report the chosen port only after `bind`. With `listen`
    // done before the constructor returns, a client may connect at once; the kernel queues it
    // until the thread accepts.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
    if (certificate) {
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate(tls_.get(), certificate->cert.get());
      SSL_CTX_use_PrivateKey(tls_.get(), certificate->key.get());
    }
    // Started last, because `serve` reads the listener, the TLS context and the responses without
    // a lock. The thread holds `this`, so the object must stay where it is.
    thread_ = std::thread([this] { serve(); });
  }
  // A second `finish` after an explicit one finds no thread to join and does nothing but copy the
  // requests.
  ~ScriptedServer() { finish(); }

  std::uint16_t port() const { return port_; }

  // Stops accepting and gives the requests as they arrived.
  std::vector<std::string> finish() {
    // Shutting the listener down makes an `accept` that is still waiting fail, which ends `serve`;
    // without it the join would hang whenever the client makes fewer connections than there are
    // responses. The descriptor is closed only after the join, so its number cannot be reused
    // while the thread still holds it.
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
      ::close(listener_);
    }
    // Reading without a lock is fine at this point because the join has ended the only writer.
    return requests_;
  }

 private:
  void serve() {
    // One connection uses up one response, so a redirect chain needs one entry for each hop.
    for (const auto& response : responses_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Limits each wait for request bytes to 20 seconds, so a client that connects and then
      // stalls cannot block the join in `finish` for good.
      timeval timeout{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
      if (tls_) {
        ssl.reset(SSL_new(tls_.get()));
        // `SSL_set_fd` leaves the descriptor with the caller, which is why each path closes `fd`
        // itself while the smart pointer frees just the SSL object.
        SSL_set_fd(ssl.get(), fd);
        // A client that refuses the certificate breaks off the handshake. The scripted response is
        // then spent and no request is recorded. OpenSSL's error queue belongs to the thread, so
        // it is cleared before the next connection.
        if (SSL_accept(ssl.get()) != 1) {
          ERR_clear_error();
          ::close(fd);
          continue;
        }
      }
      // Both branches return a positive byte count for data and zero or less at the end or on
      // failure, which is all `read_request` looks at.
      auto receive = [&](char* buffer, int size) { return ssl ? SSL_read(ssl.get(), buffer, size) : ::read(fd, buffer, size); };
      auto send = [&](const std::string& bytes) {
        if (ssl) SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
        else (void)!::write(fd, bytes.data(), bytes.size());
      };
      // The request is read in full before the answer goes out. Closing a socket with unread input
      // can reset the connection, and the client could then lose the response.
      requests_.push_back(read_request(receive));
      send(response);
      // Sends the TLS close notice, which lets the client tell a finished stream from one cut off.
      if (ssl) SSL_shutdown(ssl.get());
      ::close(fd);
    }
  }

  // Keeps reading until the head and the announced body have arrived. If the client closes, fails
  // or times out first, it returns what there is, so a test sees the partial request.
  template <typename Receive>
  static std::string read_request(Receive receive) {
    std::string request;
    char buffer[4096];
    for (;;) {
      auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // If the header is absent, `find` gives the largest possible value, the comparison fails
        // and the length is 0; the same holds for a match inside the body. 16 is the length of
        // "Content-Length: ", and `stoul` stops at the line end. The match is case-sensitive,
        // which suits the spelling the client sends.
        auto length_at = request.find("Content-Length: ");
        std::size_t length = length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
        if (request.size() >= head_end + 4 + length) return request;
      }
      auto n = receive(buffer, sizeof buffer);
      if (n <= 0) return request;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> responses_;
  // Written by the server thread alone and read only after it has been joined.
  std::vector<std::string> requests_;
  // Null means the server speaks plain HTTP.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Exchange {
  Result<HttpResponse> response;
  std::vector<std::string> requests;
  // Chosen by the kernel on each run, so tests need it to build the Host line they expect.
  std::uint16_t port;
};

// Sends the request `make` builds for the server's port, and collects what the server saw.
Exchange converse(std::vector<std::string> responses, const std::function<HttpRequest(std::uint16_t port)>& make,
                  const test::TestCert* certificate = nullptr) {
  ScriptedServer server(std::move(responses), certificate);
  // The URL cannot be written before the server has its port, which is why callers pass a function
  // and not a finished request.
  HttpRequest request = make(server.port());
  asio::io_context io;
  auto response = run_coroutine(io, request.send());
  // Values in braces are evaluated from left to right. `finish` joins the server thread, so the
  // list of requests is complete by the time a test looks at it.
  return {std::move(response), server.finish(), server.port()};
}

HttpRequest get(std::string url, HttpSettings settings = {}) {
  return HttpRequest{.method = HttpMethod::Get,
                     .url = std::move(url),
                     .headers = {},
                     .body = {},
                     .progress = {},
                     .sink = {},
                     .settings = std::move(settings)};
}

std::string local(std::uint16_t port, std::string_view path, std::string_view host = "127.0.0.1", std::string_view scheme = "http") {
  return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

using Progress = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

TEST(HttpExchange, GetWithContentLengthSendsTheExactRequestAndDropsExtraBytes) {
  std::vector<Progress> progress;
  // The server sends ten bytes after the head but announces five, so the client must stop at
  // "hello".
  auto [response, requests, port] = converse({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Reply: yes\r\n\r\nhelloEXTRA"},
                                             [&](std::uint16_t port) {
                                               auto request = get(local(port, "/a?b#c")).with_header("X-Test", "1");
                                               // Capturing the vector by reference works because
                                               // `converse` returns only after the exchange has
                                               // ended.
                                               request.progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                                 progress.emplace_back(got, total);
                                               };
                                               return request;
                                             });
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(as_text(response->body), "hello");
  EXPECT_EQ(response->header("x-reply"), "yes");
  ASSERT_EQ(requests.size(), 1u);
  // Compared as one string to pin the order: Host with the port, then Connection, then the
  // caller's own headers. The fragment goes out as part of the target, and a GET without a body
  // has no Content-Length.
  EXPECT_EQ(requests[0], fmt::format("GET /a?b#c HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nX-Test: 1\r\n\r\n", port));
  ASSERT_FALSE(progress.empty());
  // The last report counts only the bytes that belong to the body, so it is 5 of 5 despite the
  // extra data.
  EXPECT_EQ(progress.back(), (Progress{5, 5}));
}

struct WireCase {
  const char* name;
  std::string response;
  // Empty when the exchange must fail with `error`. An empty string is a successful response
  // without a body, as for the 404.
  std::optional<std::string> body;
  std::string error;
};

TEST(HttpExchange, ReadsEachBodyFramingOrFailsClearly) {
  // The chunked row also lists gzip, yet expects plain "hello": the client removes the chunk
  // framing and leaves other codings alone. The endless head has 70000 bytes in one line, above
  // the limit of 65536, so it must fail by size and not wait for a blank line.
  const std::vector<WireCase> cases = {
      {"body until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end", ""},
      {"content length with letters: read to the end", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nabcd", "abcd", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"error status is still a response", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"short content length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt,
       "connection closed after 3 of 10 HTTP body bytes"},
      {"chunked body cut before its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       std::nullopt, "connection closed before the last chunk of a chunked HTTP body"},
      {"head cut", "HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt, "connection closed before HTTP headers were complete"},
      {"head that never ends", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), std::nullopt, "HTTP header block larger than 64 KiB"},
      {"bad status line", "HTTP/1.1 OK\r\n\r\n", std::nullopt, "malformed HTTP status line: HTTP/1.1 OK"},
  };
  // Each case twice: the body kept in memory, and handed to a sink as it arrives, which must see
  // the same bytes and fail the same way.
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
      std::string sunk;
      auto [response, requests, port] = converse({c.response}, [&](std::uint16_t port) {
        auto request = get(local(port, "/"));
        if (streamed) {
          // The request holds a function that gets the response head and returns the actual
          // consumer of the body. It can therefore decide by status or headers, or refuse with an
          // error.
          request.sink = [&sunk](const HttpHead&) -> Result<HttpBodySink> {
            return HttpBodySink([&sunk](std::span<const std::uint8_t> piece) -> Result<void> {
              sunk.append(piece.begin(), piece.end());
              return {};
            });
          };
        }
        return request;
      });
      if (c.body) {
        ASSERT_TRUE(response) << response.error().debug();
        // The bytes go to exactly one place: with a sink the response's own body stays empty.
        EXPECT_EQ(as_text(response->body), streamed ? "" : *c.body);
        EXPECT_EQ(sunk, streamed ? *c.body : "");
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), TethraError::Kind::Http);
        EXPECT_EQ(response.error().text(), c.error);
        EXPECT_EQ(response.error().message(), "HTTP request failed: " + c.error);
      }
    }
  }
}

TEST(HttpExchange, ASinkSeesOnlyTheFinalAnswerAndCanEndTheExchange) {
  // Notes the status of each response for which the client asks for a sink.
  std::vector<std::uint16_t> asked;
  auto [response, requests, port] = converse(
      {"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 4\r\n\r\nmove",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n\r\nsecret"},
      [&](std::uint16_t port) {
        auto request = get(local(port, "/a"));
        request.sink = [&asked](const HttpHead& head) -> Result<HttpBodySink> {
          asked.push_back(head.status);
          // Failing here, before a consumer exists, ends the exchange, and the caller gets this
          // very error and not one from the transport.
          return fail(TethraError::http("not this one"));
        };
        return request;
      });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "not this one");
  // The 302 had a body too, "move", but was followed without the sink being asked. Otherwise the
  // text of a redirect could end up in the caller's output.
  EXPECT_EQ(asked, std::vector<std::uint16_t>{206});
  EXPECT_EQ(requests.size(), 2u);
}

TEST(HttpExchange, RedirectsKeepOrDropThePostAsTheStatusSays) {
  // The 307 repeats the POST with its body. The 303 turns it into a GET, and its relative "d?e"
  // resolves against "/b/c" to "/b/d?e".
  auto [response, requests, port] = converse(
      {"HTTP/1.1 307 Temporary\r\nLocation: /b/c\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 303 See Other\r\nlocation: d?e\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nok"},
      [](std::uint16_t port) {
        return HttpRequest{.method = HttpMethod::Post,
                           .url = local(port, "/a"),
                           .headers = {},
                           .body = {'x', 'y'},
                           .progress = {},
                           .sink = {},
                           .settings = {}}
            .with_header("Content-Type", "text/plain")
            .with_header("X-Keep", "1");
      });
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 302);  // a redirect without a location is an answer
  EXPECT_EQ(as_text(response->body), "ok");
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n", port);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "POST /a HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Type: text/plain\r\nX-Keep: 1\r\n\r\nxy");
  EXPECT_EQ(requests[1], "POST /b/c HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Type: text/plain\r\nX-Keep: 1\r\n\r\nxy");
  // With the body gone, the two headers that described it, Content-Length and Content-Type, go as
  // well, while an unrelated header such as X-Keep survives the change to GET.
  EXPECT_EQ(requests[2], "GET /b/d?e HTTP/1.1\r\n" + host + "X-Keep: 1\r\n\r\n");
}

TEST(HttpExchange, StopsAfterTenRedirects) {
  // Twelve responses are more than the client may use, so it is the client's own limit that ends
  // the loop and not a server that has run out.
  std::vector<std::string> loop(12, "HTTP/1.1 301 Moved\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  auto [response, requests, port] = converse(loop, [](std::uint16_t port) { return get(local(port, "/")); });
  EXPECT_EQ(error_text(response), "too many redirects (>10)");
  // The first request plus ten followed redirects. The eleventh redirect is received but not
  // followed.
  EXPECT_EQ(requests.size(), 11u);
}

TEST(HttpExchange, ConnectionFailuresAreSocketErrors) {
  // A port just released by a listener of ours: nobody listens there.
  std::uint16_t port = ScriptedServer({}).port();
  asio::io_context io;
  // The temporary server is destroyed at the end of its own statement, so the connection attempt
  // fails before any HTTP is spoken, and the kind is Socket instead of Http.
  auto response = run_coroutine(io, get(local(port, "/")).send());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), TethraError::Kind::Socket);
}

// ---- HTTPS ----

// A private authority, trusted as the extra roots that a request's settings name.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = test::make_cert({.common_name = "Test Root", .ca = true});
    // The process id in the name keeps test processes that run at the same time from overwriting
    // or deleting each other's file.
    roots_path_ = std::filesystem::temp_directory_path() / fmt::format("trovia-http-roots-{}.pem", ::getpid());
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before a request reads it.
    std::ofstream(roots_path_) << authority_.cert_pem();
  }
  void TearDown() override { std::filesystem::remove(roots_path_); }

  // Passes only the path, so requests with these settings have to run before `TearDown` removes
  // the file.
  HttpSettings trusting() const { return HttpSettings{.proxy_variables = {}, .extra_roots = roots_path_.string()}; }

  test::TestCert server_certificate(const char* names) {
    auto made = test::make_cert({.common_name = "server"}, &authority_);
    test::add_extension(made.cert.get(), authority_.cert.get(), NID_subject_alt_name, names);
    // A signature covers the extensions, so the certificate must be signed again with the
    // authority's key after the names are added. `X509_sign` returns the signature's length, and 0
    // on failure.
    test::require(X509_sign(made.cert.get(), authority_.key.get(), EVP_sha256()) > 0, "X509_sign");
    return made;
  }

  test::TestCert authority_;
  std::filesystem::path roots_path_;
};

TEST_F(HttpsTest, TrustsTheExtraRootAndChecksTheName) {
  auto certificate = server_certificate("DNS:localhost,IP:127.0.0.1");
  // Both forms are tried because a certificate lists DNS names and IP addresses as separate kinds
  // of entry, and each is matched in its own way.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto [response, requests, port] = converse({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"},
                                               [&](std::uint16_t port) {
                                                 return get(local(port, "/s", host, "https"), trusting());
                                               },
                                               &certificate);
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(as_text(response->body), "secret");
  }
}

TEST_F(HttpsTest, RefusesAWrongNameOrAnUnknownAuthority) {
  // Signed by the trusted authority but issued for other hosts, so the name check alone can refuse
  // it.
  auto elsewhere = server_certificate("DNS:elsewhere.test,IP:10.0.0.1");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto [response, requests, port] = converse({"HTTP/1.1 200 OK\r\n\r\n"},
                                               [&](std::uint16_t port) {
                                                 return get(local(port, "/", host, "https"), trusting());
                                               },
                                               &elsewhere);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), TethraError::Kind::Socket);
    // The socket's failure carries what a person can act on: which certificate was refused.
    ASSERT_NE(response.error().cause(), nullptr);
    EXPECT_TRUE(response.error().cause()->starts_with(fmt::format("The certificate of {}", host)))
        << *response.error().cause();
    // Only the start of the cause and this phrase are compared; the reason in the brackets is left
    // open.
    EXPECT_NE(response.error().cause()->find(" is not trusted ("), std::string::npos) << *response.error().cause();
  }

  // The opposite case: the name is right, so the unknown authority is the only ground for refusal.
  auto named = server_certificate("DNS:localhost");
  // Without the extra roots, the private authority vouches for nothing.
  auto [response, requests, port] = converse({"HTTP/1.1 200 OK\r\n\r\n"},
                                             [&](std::uint16_t port) { return get(local(port, "/", "localhost", "https")); },
                                             &named);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), TethraError::Kind::Socket);
}

TEST_F(HttpsTest, RefusesUnusableNamesAndRootFiles) {
  asio::io_context io;
  // No server is needed, since the host name is refused as a TLS name and the error says so
  // instead of reporting a failed connection.
  EXPECT_EQ(error_text(run_coroutine(io, get("https://a b/").send())), "invalid TLS server name `a b`");
  // Calls the context builder directly with a path that cannot be read. An unreadable file of
  // extra roots must be an error that names the file, not something quietly skipped.
  EXPECT_EQ(error_text(make_https_context("localhost", "/nonexistent/roots.pem")),
            "cannot read TROVIA_EXTRA_ROOTS file `/nonexistent/roots.pem`");
}

}  // namespace
}  // namespace tethra::http
