#pragma once
// Apple's signing server (TSS) issues the personalization ticket without which the phone refuses
// to mount its developer disk image. The request is a property list built from the phone's
// identifiers, its nonce and the image's build manifest; the answer is a form-encoded text that
// carries a property list holding the ticket.
//
// Everything that decides what is sent and what an answer means is pure; only TSSRequest::send
// touches the network. Asking a phone for its identifiers is the image mounter's part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/plist/value.hpp"
#include "tethra/base/result.hpp"
#include "tethra/http/settings.hpp"

namespace tethra::tss {

inline constexpr std::string_view default_tss_url = "http://gs.apple.com/TSS/controller?action=2";

// Where a ticket is asked for, and how the web is reached on the way: the caller's choice.
struct TssServer {
  std::string url = std::string(default_tss_url);
  http::HttpSettings web;
};

class TSSRequest {
 public:
  // A request with its "@" header keys and a fresh upper-case "@UUID"; fails only when the
  // system's random source does.
  static Result<TSSRequest> create();
  // The same with a given "@UUID", so that a request can be reproduced byte for byte.
  explicit TSSRequest(std::string uuid);

  // Copies every identifier whose key begins "Ap,", as the phone gave it.
  void add_ap_personalization_identifiers(const plist::Dictionary& identifiers);
  void set_ap_img4_ticket(bool flag);
  void set_bb_ticket(bool flag);
  void add_common_tags(std::uint64_t board, std::uint64_t chip, std::uint64_t unique_chip_id, plist::Data nonce,
                       plist::Data sep_nonce);
  // Adds one entry per trusted item of the identity's "Manifest", prepared by the rules.
  Result<void> populate_from_manifest(const plist::Dictionary& identity, const plist::Dictionary& parameters,
                                      const plist::Array& rules);

  const plist::Dictionary& dictionary() const { return request_; }
  // The request as the XML property list that goes on the wire.
  Result<std::string> body() const;

  // Posts the request and reads the answer's property list; the HTTP status is not looked at,
  // since the server says what it thinks in the body. The request is borrowed: the caller awaits
  // the exchange while it holds it.
  asio::awaitable<Result<plist::Value>> send(TssServer server) const;

 private:
  TSSRequest() = default;
  plist::Dictionary request_;
};

// The conditions the restore-request rules test: a production phone in secure mode that takes
// Image4 tickets.
const plist::Dictionary& personalization_parameters();

// An identifier of a build identity as a number: an unsigned integer, or a hexadecimal string
// (leading "0x" prefixes and one "+" allowed, as build manifests write them).
std::optional<std::uint64_t> read_identifier(const plist::Value& value);

// The first identity of "BuildIdentities" made for this board and chip.
Result<plist::Dictionary> select_build_identity(const plist::Dictionary& build_manifest, std::uint64_t board,
                                                std::uint64_t chip);

// The identity's "Manifest"/"LoadableTrustCache"/"Info"/"RestoreRequestRules", or none.
plist::Array restore_request_rules(const plist::Dictionary& identity);

// Sets the keys of every rule whose conditions the parameters meet; an action value of 255
// leaves the key as it is.
void apply_restore_request_rules(plist::Dictionary& item, const plist::Dictionary& parameters,
                                 const plist::Array& rules);

struct BoardAndChip {
  std::uint64_t board = 0;
  std::uint64_t chip = 0;
};

// "BoardId" and "ChipID" out of the phone's personalization identifiers.
Result<BoardAndChip> board_and_chip(const plist::Dictionary& identifiers);

// Fills a fresh request for one phone and one image: its identifiers, its nonce and the
// identity of the build manifest that fits it.
Result<void> personalize(TSSRequest& request, const plist::Dictionary& identifiers, BoardAndChip ids, plist::Data nonce,
                         std::uint64_t unique_chip_id, const plist::Dictionary& build_manifest);

// The answer for a debug line: the status and message as sent, the ticket-bearing property list
// only by its size.
std::string loggable_answer(std::string_view text);

// The server's answer text: the property list after "REQUEST_STRING=", or why there is none.
Result<plist::Value> parse_tss_answer(std::string_view text);

// What a person should learn of an answer that is no success: the server's STATUS and MESSAGE,
// or, for a body not in the server's form (an error page of the server's front or of a proxy),
// the HTTP status and the body's first line. Nothing for a success.
std::optional<std::string> refusal_cause(std::uint16_t http_status, std::string_view body);

// The ticket inside the answer's property list.
Result<plist::Data> extract_img4_ticket(const plist::Dictionary& answer);
Result<plist::Data> ticket_from_answer(const plist::Value& answer);

}  // namespace tethra::tss
