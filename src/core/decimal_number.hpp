#pragma once
// The one grammar of a decimal number that a person writes, on the command line or in a route
// file: an optional sign, digits with an optional point, an optional exponent.
#include <optional>
#include <string_view>

namespace trovia {

// The number the whole text writes, or nothing when the text is not such a number. At least one
// digit is needed in the mantissa, and one in an exponent that is there. Values beyond the range
// of a double round to an infinity or a zero, as a literal in source would.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace trovia
