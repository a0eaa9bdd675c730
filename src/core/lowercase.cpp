#include "core/lowercase.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unicase.h>

#include "tethra/base/utf8.hpp"

namespace trovia {
namespace {

struct FreeResult {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Full lower-casing of text that is valid UTF-8, in no particular language. The context rule of
// capital sigma looks at the neighbours within the run, so a stray byte ends a word.
void append_lowered(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  std::size_t length = 0;
  std::unique_ptr<std::uint8_t, FreeResult> lowered(
      u8_tolower(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size(), nullptr, nullptr, nullptr, &length));
  // Only running out of memory fails on valid input; the text then sorts as it is.
  if (!lowered) {
    out += valid;
    return;
  }
  out.append(reinterpret_cast<const char*>(lowered.get()), length);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (tethra::bytes::next_code_point(text, pos)) continue;
    append_lowered(out, text.substr(run_start, at - run_start));
    out += text[at];  // a stray byte, kept as it is
    run_start = pos;
  }
  append_lowered(out, text.substr(run_start));
  return out;
}

}  // namespace trovia
