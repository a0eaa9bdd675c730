#pragma once
// What `trovia-cli help` prints.
#include <span>
#include <string>
#include <string_view>

namespace trovia::cli {

// An environment variable that the tool reads, with what it does.
struct Setting {
  std::string_view names;
  std::string_view meaning;
};

// Every variable the tool reads, in the order of the manual page's ENVIRONMENT section.
std::span<const Setting> settings();

// Every command of the grammar with its line, the settings, and where the manual page is.
std::string help_text();

}  // namespace trovia::cli
