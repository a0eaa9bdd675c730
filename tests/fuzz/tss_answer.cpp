// The signing server's answer text, the ticket inside it when it parses, and the cause told when
// it refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tethra/tss/tss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = tethra::tss::parse_tss_answer(text)) (void)tethra::tss::ticket_from_answer(*answer);
  (void)tethra::tss::refusal_cause(503, text);
  return 0;
}
