#pragma once
// Full Unicode lower-casing of UTF-8 text, for sorting names the way people expect.
#include <string>
#include <string_view>

namespace trovia {

// Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view text);

}  // namespace trovia
