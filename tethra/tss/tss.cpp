#include "tethra/tss/tss.hpp"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "tethra/http/client.hpp"
#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/base/uuid.hpp"

namespace tethra::tss {
namespace {

constexpr auto& logger = log::module<"tethra::tss">;

// The SEP takes no nonce of its own for a disk image, but the server wants the key present.
constexpr std::size_t sep_nonce_size = 20;

// Folds in four bits per digit: "1A" gives 1, then (1 << 4) | 10 = 26. One leading plus is
// dropped, and a string with nothing left after it is no number.
std::optional<std::uint64_t> read_hex(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // The shift below pushes out the top four bits, so they must be clear. Sixteen F digits still
    // fit, a seventeenth does not, and leading zeros cost nothing however many there are.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Compares numbers, not spellings, so an identity may write 12 or "0x0C". A missing or unreadable
// identifier is a mismatch, which lets select_build_identity move on to the next identity.
bool identifier_is(const plist::Dictionary& identity, std::string_view key, std::uint64_t wanted) {
  const plist::Value* value = identity.get(key);
  if (!value) return false;
  const auto read = read_identifier(*value);
  return read && *read == wanted;
}

// The parameter a rule's condition key tests; the server's rules speak of the phone's state
// under several names.
std::optional<std::string_view> parameter_for(std::string_view condition) {
  // A condition key has to be listed to be testable at all, which is why ApInRomDFU maps to
  // itself. Tested against personalization_parameters, ApInRomDFU and ApDemotionPolicyOverride
  // find no parameter and fail without a log line, while an unlisted key is warned about.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"ApRawProductionMode", "ApProductionMode"},
      {"ApCurrentProductionMode", "ApProductionMode"},
      {"ApRawSecurityMode", "ApSecurityMode"},
      {"ApRequiresImage4", "ApSupportsImg4"},
      {"ApDemotionPolicyOverride", "DemotionPolicy"},
      {"ApInRomDFU", "ApInRomDFU"},
  };
  for (const auto& [key, parameter] : table)
    if (key == condition) return parameter;
  return std::nullopt;
}

// Every condition has to match, so the first that does not ends the loop. An empty dictionary
// holds, and its rule then applies unconditionally.
bool conditions_hold(const plist::Dictionary& conditions, const plist::Dictionary& parameters) {
  for (const auto& [key, wanted] : conditions) {
    const auto parameter = parameter_for(key);
    if (!parameter) {
      logger()->warn("Unhandled key {}", key);
      return false;
    }
    const plist::Value* actual = parameters.get(*parameter);
    // An absent parameter fails the condition even when the wanted value is false; absence is not
    // read as false.
    if (!actual || !(*actual == wanted)) return false;
  }
  return true;
}

// A value of another type gives a null pointer, and an integer with no unsigned reading compares
// unequal, so only the integer 255 itself counts.
bool is_integer_255(const plist::Value& value) {
  const plist::Integer* integer = value.as<plist::Integer>();
  return integer && integer->as_unsigned() == 255u;
}

// Keeps two failures apart: no integer under the key, and an integer with no unsigned reading.
// Unlike read_identifier, this takes no hexadecimal text.
Result<std::uint64_t> identifier_of(const plist::Dictionary& identifiers, std::string_view key) {
  const auto integer = identifiers.get_integer(key);
  if (!integer) {
    return fail(TethraError::unexpected_response(fmt::format("missing {} in personalization identifiers", key)));
  }
  const auto value = integer->as_unsigned();
  if (!value) return fail(TethraError::unexpected_response(fmt::format("{} is not an unsigned integer", key)));
  return *value;
}

std::string_view trim(std::string_view text) {
  // isspace is undefined for negative values other than EOF, and char may be signed, so a byte
  // above 0x7F in the server's text needs the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Strips every leading copy, so "0x0x1F" becomes "1F". The prefix must not be empty: removing
// nothing would loop forever.
void remove_repeated_prefix(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// A line of an HTML page without its tags, trimmed: "<h1>503 Service Unavailable</h1>" reads
// "503 Service Unavailable". Text without tags stays as it is.
std::string visible_text(std::string_view line) {
  std::string text;
  bool in_tag = false;
  for (char c : line) {
    if (c == '<') in_tag = true;
    else if (c == '>' && in_tag) in_tag = false;
    else if (!in_tag) text += c;
  }
  return std::string(trim(text));
}

}  // namespace

TSSRequest::TSSRequest(std::string uuid) {
  request_.set("@HostPlatformInfo", "mac");
  request_.set("@VersionInfo", "libauthinstall-1033.0.2");
  request_.set("@UUID", std::move(uuid));
}

Result<TSSRequest> TSSRequest::create() {
  auto uuid = random_uuid_v4_text();
  if (!uuid) return fail(std::move(uuid.error()));
  // Digits and hyphens pass through toupper unchanged; the cast keeps the argument in the range
  // toupper accepts.
  for (char& c : *uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return TSSRequest(std::move(*uuid));
}

void TSSRequest::add_ap_personalization_identifiers(const plist::Dictionary& identifiers) {
  // BoardId and ChipID do not begin with "Ap," and so are not copied here; they reach the request
  // through board_and_chip and add_common_tags, under other names.
  for (const auto& [key, value] : identifiers)
    if (key.starts_with("Ap,")) request_.set(key, value);
}

void TSSRequest::set_ap_img4_ticket(bool flag) { request_.set("@ApImg4Ticket", flag); }

void TSSRequest::set_bb_ticket(bool flag) { request_.set("@BBTicket", flag); }

// The two modes are fixed to true and agree with personalization_parameters, which the rules are
// tested against. Change them together, or the request describes one kind of phone while its
// manifest entries were prepared for another.
void TSSRequest::add_common_tags(std::uint64_t board, std::uint64_t chip, std::uint64_t unique_chip_id,
                                 plist::Data nonce, plist::Data sep_nonce) {
  request_.set("ApBoardID", board);
  request_.set("ApChipID", chip);
  request_.set("ApECID", unique_chip_id);
  request_.set("ApProductionMode", true);
  request_.set("ApSecurityDomain", 1);
  request_.set("ApSecurityMode", true);
  request_.set("UID_MODE", false);
  request_.set("ApNonce", std::move(nonce));
  request_.set("SepNonce", std::move(sep_nonce));
}

// Only a missing Manifest is an error. An item that does not qualify is left out and the call
// still succeeds, so an identity without trusted items adds nothing.
Result<void> TSSRequest::populate_from_manifest(const plist::Dictionary& identity, const plist::Dictionary& parameters,
                                                const plist::Array& rules) {
  const plist::Dictionary* manifest = identity.get_dictionary("Manifest");
  if (!manifest) return fail(TethraError::Kind::BadBuildManifest);
  for (const auto& [key, value] : *manifest) {
    const plist::Dictionary* item = value.as<plist::Dictionary>();
    if (!item) {
      logger()->debug("Manifest item {} wasn't a dictionary", key);
      continue;
    }
    // Info only decides whether the item qualifies: the rules applied below are the ones passed
    // in, not any found in this item's Info, and Info itself is erased before sending.
    if (!item->get_dictionary("Info")) {
      logger()->debug("Manifest item {} didn't contain Info", key);
      continue;
    }
    // Comparing the optional with true turns away an item that has no boolean Trusted as well as
    // one that says false.
    if (item->get_bool("Trusted") != true) {
      logger()->debug("Manifest item {} isn't trusted", key);
      continue;
    }
    // Works on a copy, because the identity is const and the original item is still consulted for
    // its Digest below.
    plist::Dictionary entry = *item;
    entry.erase("Info");
    apply_restore_request_rules(entry, parameters, rules);
    // The original item decides, not the entry the rules have changed: one that came without a
    // Digest is sent with an empty one. This runs after the rules, so it has the last word on that
    // key.
    if (!item->contains("Digest")) entry.set("Digest", plist::Data{});
    request_.set(key, std::move(entry));
  }
  return {};
}

// Text that is not valid UTF-8 gets an error kind of its own; any other reason the writer gives
// becomes a property list error.
Result<std::string> TSSRequest::body() const {
  auto xml = plist::to_xml_checked(plist::Value(request_));
  if (!xml) {
    if (xml.error().kind == plist::WriteError::Kind::InvalidUtf8) return fail(TethraError::utf8(xml.error().reason));
    return fail(TethraError::plist(xml.error().reason));
  }
  return std::move(*xml);
}

// Built on first use, which the language makes thread-safe, and kept until the process exits, so
// callers may hold the reference.
const plist::Dictionary& personalization_parameters() {
  static const plist::Dictionary parameters{
      {"ApProductionMode", true}, {"ApSecurityMode", true}, {"ApSupportsImg4", true}};
  return parameters;
}

// Text is read as hexadecimal even without a prefix: "0x8030" is 32816 and "10" is 16. The prefix
// goes before the plus is looked for, so "0x+1F" reads as 31, while "+0x1F" stops at the x and
// gives nothing, as does an upper-case "0X1F".
std::optional<std::uint64_t> read_identifier(const plist::Value& value) {
  if (const plist::Integer* integer = value.as<plist::Integer>()) return integer->as_unsigned();
  const std::string* text = value.as<std::string>();
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  remove_repeated_prefix(digits, "0x");
  return read_hex(digits);
}

// Both identifiers have to match, and the first identity that fits wins. It is returned as a copy,
// so it does not depend on the manifest staying alive. A missing list and a list without a match
// give the same error.
Result<plist::Dictionary> select_build_identity(const plist::Dictionary& build_manifest, std::uint64_t board,
                                                std::uint64_t chip) {
  const plist::Array* identities = build_manifest.get_array("BuildIdentities");
  if (!identities) return fail(TethraError::Kind::BadBuildManifest);
  for (const plist::Value& value : *identities) {
    const plist::Dictionary* identity = value.as<plist::Dictionary>();
    if (!identity) {
      logger()->debug("build identity wasn't a dictionary");
      continue;
    }
    if (identifier_is(*identity, "ApBoardID", board) && identifier_is(*identity, "ApChipID", chip)) return *identity;
  }
  return fail(TethraError::Kind::BadBuildManifest);
}

// Each step down passes a null on, so a missing level anywhere yields an empty array, with which
// apply_restore_request_rules changes nothing.
plist::Array restore_request_rules(const plist::Dictionary& identity) {
  const plist::Dictionary* manifest = identity.get_dictionary("Manifest");
  const plist::Dictionary* trust_cache = manifest ? manifest->get_dictionary("LoadableTrustCache") : nullptr;
  const plist::Dictionary* info = trust_cache ? trust_cache->get_dictionary("Info") : nullptr;
  const plist::Array* rules = info ? info->get_array("RestoreRequestRules") : nullptr;
  return rules ? *rules : plist::Array{};
}

// Rules run in array order, so where two set the same key the later one wins. Conditions look only
// at the parameters and not at the item, so the actions of one rule cannot switch another on or
// off.
void apply_restore_request_rules(plist::Dictionary& item, const plist::Dictionary& parameters,
                                 const plist::Array& rules) {
  for (const plist::Value& value : rules) {
    const plist::Dictionary* rule = value.as<plist::Dictionary>();
    if (!rule) {
      logger()->warn("Rule wasn't a dictionary");
      continue;
    }
    const plist::Dictionary* conditions = rule->get_dictionary("Conditions");
    if (!conditions) {
      logger()->warn("Conditions doesn't exist or wasn't a dictionary!");
      continue;
    }
    if (!conditions_hold(*conditions, parameters)) continue;
    const plist::Dictionary* actions = rule->get_dictionary("Actions");
    if (!actions) {
      logger()->warn("Actions doesn't exist or wasn't a dictionary!");
      continue;
    }
    for (const auto& [key, action] : *actions) {
      // 255 is the rules' way of saying "whatever the item already says".
      if (is_integer_255(action)) continue;
      item.set(key, action);
    }
  }
}

// Stops at the first failure, so a phone that gives neither identifier is reported for BoardId.
Result<BoardAndChip> board_and_chip(const plist::Dictionary& identifiers) {
  auto board = identifier_of(identifiers, "BoardId");
  if (!board) return fail(std::move(board.error()));
  auto chip = identifier_of(identifiers, "ChipID");
  if (!chip) return fail(std::move(chip.error()));
  return BoardAndChip{*board, *chip};
}

// The identity is looked up after the tags are written, so a failure leaves the request partly
// filled. The caller has to check the result before sending it.
Result<void> personalize(TSSRequest& request, const plist::Dictionary& identifiers, BoardAndChip ids, plist::Data nonce,
                         std::uint64_t unique_chip_id, const plist::Dictionary& build_manifest) {
  request.add_ap_personalization_identifiers(identifiers);
  request.set_ap_img4_ticket(true);
  request.set_bb_ticket(true);
  request.add_common_tags(ids.board, ids.chip, unique_chip_id, std::move(nonce), plist::Data(sep_nonce_size, 0));
  auto identity = select_build_identity(build_manifest, ids.board, ids.chip);
  if (!identity) return fail(std::move(identity.error()));
  // The rules come from the LoadableTrustCache entry alone, yet they are applied to each trusted
  // item of the identity.
  return request.populate_from_manifest(*identity, personalization_parameters(), restore_request_rules(*identity));
}

// For "MESSAGE=SUCCESS&REQUEST_STRING=abcde" the result is "MESSAGE=SUCCESS&REQUEST_STRING=<5
// bytes>". Text without the marker, such as a refusal, comes back whole.
std::string loggable_answer(std::string_view text) {
  constexpr std::string_view marker = "REQUEST_STRING=";
  const std::size_t start = text.find(marker);
  if (start == std::string_view::npos) return std::string(text);
  return fmt::format("{}{}<{} bytes>", text.substr(0, start), marker, text.size() - start - marker.size());
}

// "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=..." loses both prefixes and then starts with SUCCESS.
// With "STATUS=94&MESSAGE=Denied" neither prefix matches at the front, so nothing is stripped and
// the error shows the status number along with the message.
Result<plist::Value> parse_tss_answer(std::string_view text) {
  std::string_view status = text;
  remove_repeated_prefix(status, "STATUS=0&");
  remove_repeated_prefix(status, "MESSAGE=");
  if (!status.starts_with("SUCCESS")) {
    // Without the marker find gives npos, and substr then keeps everything that is left.
    const std::string_view message = trim(status.substr(0, status.find("&REQUEST_STRING=")));
    logger()->warn("TSS responded with non-success value: {}", message);
    return fail(
        TethraError::unexpected_response(fmt::format("TSS server responded with non-success status ({})", message)));
  }

  constexpr std::string_view marker = "REQUEST_STRING=";
  const std::size_t start = text.find(marker);
  if (start == std::string_view::npos) {
    logger()->warn("Response didn't contain a request string");
    return fail(TethraError::unexpected_response("TSS response missing REQUEST_STRING"));
  }
  std::string_view list = text.substr(start + marker.size());
  // Stops at a second marker if there is one; otherwise npos keeps the text to its end.
  list = list.substr(0, list.find(marker));
  auto value = plist::parse({reinterpret_cast<const std::uint8_t*>(list.data()), list.size()});
  if (!value) return fail(TethraError::plist(std::move(value.error().reason)));
  return std::move(*value);
}

std::optional<std::string> refusal_cause(std::uint16_t http_status, std::string_view body) {
  std::string_view status = body;
  remove_repeated_prefix(status, "STATUS=0&");
  remove_repeated_prefix(status, "MESSAGE=");
  if (status.starts_with("SUCCESS")) return std::nullopt;

  constexpr std::string_view refused = "the signing server refused";
  const std::string_view form = body.substr(0, body.find("&REQUEST_STRING="));
  if (form.starts_with("STATUS=")) {
    const std::string_view fields = form.substr(7);
    const std::string_view number = trim(fields.substr(0, fields.find('&')));
    const std::size_t message_at = fields.find("&MESSAGE=");
    const std::string_view message =
        message_at == std::string_view::npos ? std::string_view() : trim(fields.substr(message_at + 9));
    if (message.empty()) return fmt::format("{}: status {}", refused, number);
    return fmt::format("{}: status {}, {}", refused, number, message);
  }
  // A page meant for a browser says what went wrong near its top, in its first line of text.
  constexpr std::size_t longest_line = 200;
  std::string line;
  for (std::string_view rest = body; !rest.empty() && line.empty();) {
    const std::size_t end = rest.find('\n');
    line = visible_text(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (line.empty()) return fmt::format("{}: HTTP {}", refused, http_status);
  return fmt::format("{}: HTTP {}, {}", refused, http_status, std::string_view(line).substr(0, longest_line));
}

// A key that holds something other than data is reported like a missing one. The ticket is copied
// out, so it outlives the answer.
Result<plist::Data> extract_img4_ticket(const plist::Dictionary& answer) {
  const plist::Data* ticket = answer.get_data("ApImg4Ticket");
  if (!ticket) return fail(TethraError::unexpected_response("missing ApImg4Ticket data in TSS response"));
  return *ticket;
}

Result<plist::Data> ticket_from_answer(const plist::Value& answer) {
  const plist::Dictionary* dictionary = answer.as<plist::Dictionary>();
  if (!dictionary) {
    logger()->warn("Apple returned a non-dictionary plist");
    return fail(TethraError::unexpected_response("TSS response is not a dictionary"));
  }
  return extract_img4_ticket(*dictionary);
}

asio::awaitable<Result<plist::Value>> TSSRequest::send(TssServer server) const {
  logger()->debug("Sending TSS request: {}", plist::to_debug_string(plist::Value(request_)));
  auto body = this->body();
  if (!body) co_return fail(std::move(body.error()));

  http::HttpRequest request{.method = http::HttpMethod::Post,
                            .url = std::move(server.url),
                            .headers = {},
                            .body = Bytes(body->begin(), body->end()),
                            .progress = {},
                            .sink = {},
                            .settings = std::move(server.web)};
  request.with_header("Cache-Control", "no-cache")
      .with_header("Content-type", "text/xml; charset=\"utf-8\"")
      .with_header("User-Agent", "InetURL/1.0");
  auto response = co_await request.send();
  if (!response) co_return fail(std::move(response.error()));

  logger()->debug("Apple responded with {}", loggable_answer(response->text()));
  // Read from the bytes as they came: the text form replaces what is not UTF-8, which would
  // spoil an answer whose property list is binary.
  const std::string_view answer(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  // The failure's sentence quotes the answer raw; what the server said is the cause a person reads.
  auto cause = refusal_cause(response->status, answer);
  if (cause) logger()->error("{}", *cause);
  // A proxy's refusal on the way is the cause when the server's own answer gives none.
  if (!cause) cause = std::move(response->cause);
  auto parsed = parse_tss_answer(answer);
  if (!parsed && cause) co_return fail(std::move(parsed.error()).with_cause(std::move(*cause)));
  co_return parsed;
}

}  // namespace tethra::tss
