#pragma once
// What the commands print on standard output, line by line.
#include <span>
#include <string>

#include "core/phones.hpp"
#include "core/route.hpp"

namespace trovia::cli {

// One line of "list", with its line feed. The name is escaped: it is text from the phone.
std::string format_phone(const Phone& phone);

// What a successful "wander" prints: the speed, then every point with six decimals.
std::string format_wander(double speed, std::span<const Point> route);

}  // namespace trovia::cli
