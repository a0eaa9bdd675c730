#pragma once
// The phone's side of RemoteXPC in unit tests: HTTP/2 frames and XPC message headers written by
// hand from their byte layouts, so that a misreading shared by our encoder and decoder cannot
// hide, and a reader of what the client wrote.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

#include <asio/io_context.hpp>

#include "stream_test_support.hpp"
#include "tethra/xpc/remote_xpc.hpp"

namespace tethra::rxpc_test {

using Bytes = std::vector<std::uint8_t>;

// Preface (24), our SETTINGS (21) and the connection WINDOW_UPDATE (13).
inline constexpr std::size_t http2_opening_size = 58;

inline void append(Bytes& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) append(out, part);
  return out;
}

inline void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 9-byte HTTP/2 frame header and its payload.
inline Bytes h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  Bytes out{static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length), type, flags,
            static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
            static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
  append(out, payload);
  return out;
}

inline Bytes data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload) {
  return h2_frame(0x0, 0x0, stream, payload);
}

// A 24-byte XPC message header (magic 0x29B00B92, flags, body length, identifier) and the body.
inline Bytes xpc_message(std::uint32_t flags, std::span<const std::uint8_t> body, std::uint64_t id = 0) {
  Bytes out{0x92, 0x0B, 0xB0, 0x29};
  put_le(out, flags, 4);
  put_le(out, body.size(), 8);
  put_le(out, id, 8);
  append(out, body);
  return out;
}

// The object payload of an empty dictionary: magic, version 5, type 0xF000, body length 4, count 0.
inline const Bytes empty_dictionary_payload{0x42, 0x37, 0x13, 0x42, 0x05, 0x00, 0x00, 0x00, 0x00, 0xF0,
                                            0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The object payload of {"a": true}.
inline const Bytes a_true_payload{
    0x42, 0x37, 0x13, 0x42, 0x05, 0x00, 0x00, 0x00,  // magic, version
    0x00, 0xF0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,  // Dictionary, body length 16
    0x01, 0x00, 0x00, 0x00,                          // one entry
    0x61, 0x00, 0x00, 0x00,                          // "a", terminator, padding
    0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // Bool true
};

struct WrittenFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  Bytes payload;
};

// The frames the client wrote after its HTTP/2 opening.
inline std::vector<WrittenFrame> frames_after_opening(const Bytes& written) {
  std::vector<WrittenFrame> frames;
  std::size_t at = http2_opening_size;
  while (at + 9 <= written.size()) {
    const std::size_t length = (std::size_t{written[at]} << 16) | (std::size_t{written[at + 1]} << 8) | written[at + 2];
    if (at + 9 + length > written.size()) break;
    WrittenFrame frame;
    frame.type = written[at + 3];
    frame.flags = written[at + 4];
    frame.stream = ((std::uint32_t{written[at + 5]} << 24) | (std::uint32_t{written[at + 6]} << 16) |
                    (std::uint32_t{written[at + 7]} << 8) | written[at + 8]) & 0x7FFFFFFF;
    frame.payload.assign(written.begin() + static_cast<std::ptrdiff_t>(at + 9),
                         written.begin() + static_cast<std::ptrdiff_t>(at + 9 + length));
    frames.push_back(std::move(frame));
    at += 9 + length;
  }
  EXPECT_EQ(at, written.size()) << "the client wrote a partial frame";
  return frames;
}

// The DATA payloads the client wrote on one stream, in order.
inline std::vector<Bytes> data_written_on(const Bytes& written, std::uint32_t stream) {
  std::vector<Bytes> out;
  for (auto& frame : frames_after_opening(written))
    if (frame.type == 0x0 && frame.stream == stream) out.push_back(std::move(frame.payload));
  return out;
}

// A client over the stream, with its opening sent when asked; empty (and a test failure) when
// either fails. Through an optional because the client has no empty state for co_spawn to hold.
inline std::optional<xpc::RemoteXpcClient> connected_client(asio::io_context& io, BoxedStream stream, bool handshake) {
  std::optional<xpc::RemoteXpcClient> client;
  auto run = [&]() -> asio::awaitable<Result<void>> {
    auto connected = co_await xpc::RemoteXpcClient::connect(std::move(stream));
    if (!connected) co_return fail(connected.error());
    if (handshake) {
      if (auto opened = co_await connected->do_handshake(); !opened) co_return opened;
    }
    client.emplace(std::move(*connected));
    co_return Result<void>{};
  };
  auto result = test::run_coroutine(io, run());
  EXPECT_TRUE(result) << result.error().debug();
  return client;
}

}  // namespace tethra::rxpc_test
