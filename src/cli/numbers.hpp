#pragma once
// The numbers of the command line: coordinates, speeds and points, as a person types them. serve's
// requests read speeds through the same words.
#include <optional>
#include <string_view>

#include "core/route.hpp"

namespace trovia::cli {

// A decimal floating-point literal, or inf/infinity/nan in any case, each with an optional sign.
// The whole text must be the literal: no spaces, no hexadecimal, no trailing characters.
std::optional<double> parse_number(std::string_view text);

// A speed in metres per second: a number, or one of the words walk, run, cycle and drive.
std::optional<double> parse_speed(std::string_view text);

// "lat,lon", split at the first comma.
std::optional<Point> parse_point(std::string_view text);

}  // namespace trovia::cli
