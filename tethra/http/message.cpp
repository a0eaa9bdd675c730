/*
 * Turns the text of an HTTP/1.1 exchange into checked values and composes small parts of it. A URL
 * is split by parse_url; an answer's head goes through parse_head, and the resulting headers
 * through body_framing, which decides how the body ends. A chunked body then runs through
 * ChunkedDecoder, the one piece here that keeps state between calls. Malformed input comes back as
 * a TethraError or an empty optional. Several helpers return views into their argument, so that
 * text must outlive the result.
 */
#include "tethra/http/message.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tethra/base/decimal.hpp"
#include "tethra/base/utf8.hpp"

namespace tethra::http {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view chunked_error = "malformed chunked HTTP body";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Plain comparisons keep the answer independent of the locale, and a byte from 0x80 up, negative
// where char is signed, is simply not a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int digit_value(char c, unsigned base) {
  // 99 marks a character that is no digit. It lies above both bases in use, so the comparison
  // below refuses it together with a digit too large for the base, such as "a" in base 10.
  int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
  return v < static_cast<int>(base) ? v : -1;
}

// One optional "+" and at least one digit, with a value that fits T: the one number syntax every
// field of the exchange uses.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // Tested before the multiplication, so value cannot wrap. With T of 16 bits and value 6553,
    // the digit 5 gives (65535 - 5) / 10 = 6553 and 65535 is taken; the digit 6 gives 6552 and
    // 65536 is refused.
    if (value > (std::numeric_limits<T>::max() - static_cast<T>(d)) / base) return std::nullopt;
    value = static_cast<T>(value * base + static_cast<T>(d));
  }
  return value;
}

TethraError url_error(std::string_view url, std::string_view reason) {
  return TethraError::http(fmt::format("invalid URL `{}`: {}", url, reason));
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" at i = 0 reaches index 2 of size 3 and passes,
    // while "%4" ends here.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit_value(text[i + 1], 16), low = digit_value(text[i + 2], 16);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own increment then moves past the last of them.
    i += 2;
  }
  return out;
}

std::string host_and_port(std::string_view host, std::uint16_t port) {
  // A colon is taken as the sign of an IPv6 literal, so the host must come without brackets: "::1"
  // and 443 give "[::1]:443".
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl parsed;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    parsed.port = 80;
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    parsed.port = 443;
    parsed.https = true;
  } else {
    return fail(url_error(url, "scheme must be http or https"));
  }

  std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  if (authority.empty()) return fail(url_error(url, "missing host"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error(url, "unterminated IPv6 literal"));
    parsed.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // A colon with nothing after it gives an empty port text, which parse_unsigned refuses; the
    // scheme's default port applies only when no colon is written.
    parsed.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    parsed.host = authority;
  }
  // An authority such as ":8080" is not empty, so it passed the earlier check, yet it names no
  // host.
  if (parsed.host.empty() && !authority.starts_with('[')) return fail(url_error(url, "missing host"));
  if (port_text) {
    auto port = parse_unsigned<std::uint16_t>(*port_text, 10);
    if (!port) return fail(url_error(url, "invalid port"));
    parsed.port = *port;
  }

  // Keeps a port that was written in the URL, because resolve_redirect rebuilds the origin from
  // this field. The user information is already gone by now.
  parsed.authority = authority;
  parsed.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return parsed;
}

Result<HttpHead> parse_head(std::span<const std::uint8_t> bytes) {
  std::string_view head = as_text(bytes);
  if (!bytes::is_valid_utf8(head)) return fail(TethraError::http("non-UTF-8 HTTP header block"));
  if (head.empty()) return fail(TethraError::http("empty HTTP response"));

  std::size_t pos = 0;
  auto next_line = [&head, &pos]() -> std::optional<std::string_view> {
    // The last line has no CRLF after it, so pos then lands two past the end and the next call
    // stops. For a head of 15 bytes without CRLF, end is 15 and pos becomes 17. A head that does
    // end in CRLF yields one more, empty line, which the header loop skips for want of a colon.
    if (pos > head.size()) return std::nullopt;
    std::size_t end = std::min(head.find(crlf, pos), head.size());
    std::string_view line = head.substr(pos, end - pos);
    pos = end + crlf.size();
    return line;
  };

  // The first call has pos at 0, which is never past the end, so there is a line to dereference.
  std::string_view status_line = *next_line();
  // The second whitespace-separated token; the version before it and the reason after it do not matter.
  std::string_view tokens = status_line;
  auto next_token = [&tokens] {
    while (!tokens.empty() && is_space(tokens.front())) tokens.remove_prefix(1);
    std::size_t end = 0;
    while (end < tokens.size() && !is_space(tokens[end])) ++end;
    std::string_view token = tokens.substr(0, end);
    tokens.remove_prefix(end);
    return token;
  };
  next_token();
  auto status = parse_unsigned<std::uint16_t>(next_token(), 10);
  if (!status) return fail(TethraError::http("malformed HTTP status line: " + std::string(status_line)));

  HttpHead parsed{.status = *status, .headers = {}};
  while (auto line = next_line()) {
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.emplace_back(trim(line->substr(0, colon)), trim(line->substr(colon + 1)));
  }
  return parsed;
}

void push_header(Bytes& request, std::string_view name, std::string_view value) {
  for (std::string_view part : {name, std::string_view(": "), value, crlf}) request.insert(request.end(), part.begin(), part.end());
}

std::optional<std::size_t> find_subsequence(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  auto found = std::ranges::search(haystack, needle);
  // search reports a miss as an empty range, but an empty needle also gives one, at the start;
  // that case counts as found at position 0.
  if (found.empty() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(found.begin() - haystack.begin());
}

// The view points into the matching entry of headers, so it is valid only while that entry is
// neither changed nor destroyed.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<BodyFraming> body_framing(const HttpHeaders& headers) {
  if (auto coding = find_header(headers, "transfer-encoding")) {
    // Chunked coding is checked first and so wins over a Content-Length sent beside it. The search
    // within the value also finds it in a list such as "gzip, chunked".
    if (ascii_lowercase(*coding).find("chunked") != std::string::npos) return BodyFraming{.kind = BodyFraming::Kind::Chunked};
  }
  // A value that is not a plain number counts as absent: the body then runs to the end of the connection.
  auto length_text = find_header(headers, "content-length");
  auto length = length_text ? parse_unsigned<std::uint64_t>(trim(*length_text), 10) : std::nullopt;
  if (!length) return BodyFraming{.kind = BodyFraming::Kind::UntilClose};
  if (*length > max_body_size) {
    return fail(TethraError::http(fmt::format("HTTP body of {} bytes is larger than the limit of 1 GiB", *length)));
  }
  return BodyFraming{.kind = BodyFraming::Kind::ContentLength, .length = *length};
}

// Each pass handles one state and moves used past what it took. "4\r\nabcd\r\n0\r\n" goes 3 bytes
// for the size line, 4 of data, 2 for the CRLF and 3 for the last size line: 12 used, "abcd"
// appended. Decoded bytes are added behind what body already holds, and after a failure those of
// earlier chunks are still there.
Result<std::size_t> ChunkedDecoder::feed(std::span<const std::uint8_t> bytes, Bytes& body) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::Done) {
    auto rest = bytes.subspan(used);
    switch (state_) {
      case State::SizeLine: {
        auto line_end = find_subsequence(rest, as_bytes(crlf));
        if (!line_end) {
          // A size line is a few hex digits; one that never ends would be held forever.
          if (rest.size() > max_chunk_size_line) return fail(TethraError::http("HTTP chunk-size line too long"));
          // An unfinished line is not consumed and the state stays, so the next call has to begin
          // with these same bytes.
          return used;
        }
        // The check above sees only lines still without an end; this one catches a long line that
        // arrives whole.
        if (*line_end > max_chunk_size_line) return fail(TethraError::http("HTTP chunk-size line too long"));
        std::string_view line = as_text(rest.first(*line_end));
        if (!bytes::is_valid_utf8(line)) return fail(TethraError::http(std::string(chunked_error)));
        // A chunk extension after ";" is dropped before the number is read: "1a;x=y" means 26
        // bytes.
        auto size = parse_unsigned<std::uint64_t>(trim(line.substr(0, line.find(';'))), 16);
        if (!size) return fail(TethraError::http(std::string(chunked_error)));
        // Compares with the room left instead of adding, since a huge size could wrap the sum. The
        // subtraction relies on body being no larger than the limit.
        if (*size > max_body_size - body.size()) return fail(TethraError::http("HTTP body larger than the limit of 1 GiB"));
        used += *line_end + crlf.size();
        remaining_ = *size;
        state_ = *size == 0 ? State::Done : State::Data;
        break;
      }
      case State::Data: {
        // The minimum is taken in 64 bits and is at most rest.size(), so narrowing it to size_t
        // loses nothing.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        body.insert(body.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        // With just one byte there is no telling whether the CRLF is complete, so it is left for
        // the next call.
        if (rest.size() < crlf.size()) return used;
        if (as_text(rest.first(crlf.size())) != crlf) return fail(TethraError::http(std::string(chunked_error)));
        used += crlf.size();
        state_ = State::SizeLine;
        break;
      case State::Done: break;
    }
  }
  return used;
}

Result<Bytes> decode_chunked(std::span<const std::uint8_t> bytes) {
  ChunkedDecoder decoder;
  Bytes body;
  auto used = decoder.feed(bytes, body);
  if (!used) return fail(used.error());
  // A body that stops early is an error even though its first chunks decoded, so a truncated
  // download does not pass for a whole one.
  if (!decoder.done()) return fail(TethraError::http("connection closed before the last chunk of a chunked HTTP body"));
  return body;
}

Result<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  auto parsed = parse_url(base);
  if (!parsed) return fail(parsed.error());
  std::string origin = fmt::format("{}://{}", parsed->https ? "https" : "http", parsed->authority);
  if (location.starts_with('/')) return origin + "/" + std::string(location.substr(1));
  // The directory of the base path; its query and fragment are not part of it, even when they hold a "/".
  std::string_view directory = std::string_view(parsed->path).substr(0, parsed->path.find_first_of("?#"));
  directory = directory.substr(0, directory.rfind('/') + 1);
  if (directory.empty()) directory = "/";
  return origin + std::string(directory) + std::string(location);
}


std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() || !equals_ignoring_case(value.substr(0, unit.size()), unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  // Reads the number before end and removes it with its delimiter from value, so the calls must
  // follow the order of the text. "100-199/1000" leaves "199/1000", then "1000". A zero character
  // as end means the rest of the text.
  const auto number = [&value](char end) -> std::optional<std::uint64_t> {
    const std::size_t stop = end ? value.find(end) : value.size();
    if (stop == std::string_view::npos) return std::nullopt;
    const auto n = parse_decimal_digits<std::uint64_t>(value.substr(0, stop));
    value.remove_prefix(end ? stop + 1 : stop);
    return n;
  };
  const auto first = number('-');
  const auto last = first ? number('/') : std::nullopt;
  if (!last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  if (value == "*") return range;
  range.complete = number('\0');
  // Positions count from 0, so the last byte must lie below the complete length: "0-199/200" is
  // accepted, "0-200/200" is not.
  if (!range.complete || *last >= *range.complete) return std::nullopt;
  return range;
}

}  // namespace tethra::http
