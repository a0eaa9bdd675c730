#pragma once
// Copies of replies fit for a log line: the pairing record and anything holding a private key are
// replaced by a placeholder at any depth.
#include "tethra/plist/value.hpp"

namespace tethra::usbmuxd {

plist::Value redact_for_log(const plist::Value& value);

}  // namespace tethra::usbmuxd
