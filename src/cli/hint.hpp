#pragma once
// The second line that a person at a terminal gets after a failure whose sentence names no cause
// they can act on ("device socket io failed", a TLS or HTTP failure, a pairing record that cannot
// be read): the cause the device library kept, and the doctor that checks every step.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trovia::cli {

// The line without its line feed, or nothing when the failure's own sentence says what to do.
// `udid` is the phone the command named (none for "list"); `cause` the one the failure carries.
std::optional<std::string> failure_hint(const Error& error, std::optional<std::string_view> udid,
                                        const std::optional<std::string>& cause);

}  // namespace trovia::cli
