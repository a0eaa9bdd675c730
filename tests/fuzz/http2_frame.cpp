// One HTTP/2 frame from the front of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/xpc/http2/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tethra::xpc::http2::parse_frame(std::span(data, size));
  if (parsed && *parsed && (*parsed)->size > size) __builtin_trap();
  return 0;
}
