#pragma once
// The user-space TCP/IPv6 stack as the tunnel sees it: an instance over one carrier stream of raw
// IP packets, bound to a host and a peer address, that opens TCP connections to ports on the peer.
// Nothing outside tethra/tunnel/ knows which implementation serves behind this interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "tethra/stream/byte_stream.hpp"

namespace tethra::tunnel {

struct StackOptions {
  // Largest TCP payload we put in one segment and announce in our MSS option.
  std::uint16_t max_segment_payload = 1440;
  // How much received data may wait for the reader; the window we advertise never exceeds it.
  std::size_t receive_buffer = 1024 * 1024;
  // How much written data may wait for the peer's acknowledgement before a write suspends.
  std::size_t send_buffer = 1024 * 1024;
  // A connect without any answer from the peer fails after this long.
  std::chrono::milliseconds connect_timeout{8000};
};

// One TCP connection through the tunnel. Dropping it closes the connection: a FIN when everything
// received was read, a reset otherwise.
class TunnelStream : public ByteStream {
 public:
  virtual std::uint16_t local_port() const = 0;
  virtual std::uint16_t remote_port() const = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;

  // Takes effect for connections opened afterwards.
  virtual void set_max_segment_payload(std::uint16_t bytes) = 0;

  // Starts the packet loop as a detached task on the executor; the loop alone reads and writes
  // the carrier from then on. Call once, before connect.
  virtual void start(asio::any_io_executor executor) = 0;

  // Opens a TCP connection from the host address to the port on the peer address. Fails with an
  // I/O error when the loop was never started or has ended, when the peer refuses, or when nothing
  // answers within the connect timeout.
  virtual asio::awaitable<IoResult<std::unique_ptr<TunnelStream>>> connect(std::uint16_t port) = 0;
};

// An instance of our own stack over the carrier. The loop ends when the carrier ends (every open
// connection then fails) or once the Stack and every stream it opened have been dropped.
std::shared_ptr<Stack> create_stack(BoxedStream carrier, asio::ip::address host, asio::ip::address peer,
                                    StackOptions options = {});

}  // namespace tethra::tunnel
