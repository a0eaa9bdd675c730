#pragma once
// Text that came from a phone or a person, made safe to write on one line of a terminal.
#include <string>
#include <string_view>

namespace trovia::cli {

// Text from a phone made safe for one line of a terminal: control characters (C0, DEL and the C1
// code points U+0080 to U+009F) are written as \t, \n, \r or \xNN, and so is a byte that is not
// UTF-8, which a terminal could read as a C1 control. Everything else stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace trovia::cli
