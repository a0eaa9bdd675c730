#pragma once
// Reading one length-prefixed frame through a pure decoder.
#include <cstddef>
#include <span>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "tethra/base/bytes.hpp"
#include "tethra/base/errors.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"

namespace tethra {

// The bytes of exactly one frame. `decode` takes the bytes read so far and returns
// Result<std::variant<Incomplete, Frame>>, where Incomplete says how many bytes the frame needs at
// least. Exactly what the decoder asks for is read and no more: after a reply the stream may be
// handed on (to TLS, or to a raw service) with whatever follows still unread.
template <class Incomplete, class Decode>
asio::awaitable<Result<Bytes>> read_one_frame(ByteStream& stream, Decode decode) {
  Bytes buffer;
  for (;;) {
    auto step = decode(std::span<const std::uint8_t>(buffer));
    if (!step) co_return fail(std::move(step.error()));
    const auto* incomplete = std::get_if<Incomplete>(&*step);
    if (incomplete == nullptr) co_return buffer;
    const std::size_t have = buffer.size();
    buffer.resize(incomplete->needed);
    auto got = co_await read_exact(stream, std::span(buffer).subspan(have));
    if (!got) co_return fail(TethraError::socket(got.error()));
  }
}

}  // namespace tethra
