// The phone's side of a device connection: arbitrary bytes, then the end of the stream, read as
// property-list frames until the stream gives out.
#include <cstddef>
#include <cstdint>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tethra/connection.hpp"
#include "tethra/stream/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto pair = tethra::make_memory_pair(io.get_executor());
  tethra::Tethra connection(std::move(pair.first), "trovia");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pair.second->write_all({data, size});
    pair.second.reset();
    for (;;) {
      auto reply = co_await connection.read_plist();
      if (!reply && reply.error().kind() == tethra::TethraError::Kind::Socket) break;
    }
  }, asio::detached);
  io.run();
  return 0;
}
