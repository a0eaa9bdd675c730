// A response head from arbitrary bytes, and the body framing its headers choose.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = tethra::http::parse_head(std::span(data, size));
  if (head) (void)tethra::http::body_framing(head->headers);
  return 0;
}
