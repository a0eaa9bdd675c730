// A chunked body from arbitrary bytes, decoded whole and again in two pieces the way the client
// feeds it as reads arrive; both must agree.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::span(data, size);
  auto whole = tethra::http::decode_chunked(bytes);

  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  tethra::http::ChunkedDecoder decoder;
  tethra::Bytes body;
  tethra::Bytes pending(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
  auto used = decoder.feed(pending, body);
  if (used) {
    if (*used > pending.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
    pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
    used = decoder.feed(pending, body);
  }
  bool split_ok = used && decoder.done();
  if (split_ok != whole.has_value()) __builtin_trap();
  if (split_ok && body != *whole) __builtin_trap();
  return 0;
}
