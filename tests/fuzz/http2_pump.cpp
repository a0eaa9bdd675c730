// The HTTP/2 connection state driven by arbitrary bytes from the phone, read in pieces of
// arbitrary size, with the client taking data and spending credit in between; traps when a bound
// on what the phone can make us hold is broken.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/xpc/http2/connection_state.hpp"

namespace {

using namespace tethra::xpc::http2;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.empty()) return 0;
  const std::size_t piece = 1 + in[0] % 64;
  in = in.subspan(1);

  ConnectionState state;
  state.open_stream(1);
  state.open_stream(3);
  while (!in.empty()) {
    const auto bytes = in.first(std::min(piece, in.size()));
    in = in.subspan(bytes.size());
    state.feed(bytes);
    for (;;) {
      auto handled = state.handle_next_frame();
      if (!handled) return 0;  // the client abandons the connection after any error
      if (!*handled) break;
      state.clear_output();
    }
    check(state.buffered() < frame_header_size + max_frame_payload + piece);
    check(state.queued_cost_total() <= max_queued_per_connection);
    if (bytes[0] & 1) (void)state.take_data(bytes[0] & 2 ? 1 : 3);
    if (state.can_send(1, bytes.size())) state.consume_send_credit(1, bytes.size());
  }
  return 0;
}
