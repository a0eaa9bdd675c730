#pragma once
// Keeps secrets out of log lines: pairing records, private keys, escrow bags and tickets are replaced
// before a property list is rendered for a debug log.
#include <string>
#include <string_view>

#include "tethra/plist/value.hpp"

namespace tethra::plist {

inline constexpr std::string_view redacted_marker = "<redacted>";

// Keys whose values are secret wherever they appear: "PairRecordData", "EscrowBag", the
// personalization ticket ("ApImg4Ticket", "ImageSignature"), and every key that names a private
// key ("HostPrivateKey", "RootPrivateKey", ...).
bool is_secret_key(std::string_view key);

// A copy in which the values of secret keys, and every string or data value that holds PEM
// private-key text, are replaced by redacted_marker.
Value redact_secrets(const Value& value);

// to_debug_string of the redacted copy.
std::string to_redacted_debug_string(const Value& value);

}  // namespace tethra::plist
