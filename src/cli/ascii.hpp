#pragma once
// Case-blind comparison for the words of the command line and of log directives, which are ASCII:
// locale-dependent folding would make a Turkish "I" match nothing.
#include <cstddef>
#include <string_view>

namespace trovia::cli {

// lower_word must already be lower case.
inline bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

}  // namespace trovia::cli
