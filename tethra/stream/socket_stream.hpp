#pragma once
// Byte streams over the operating system's stream sockets: a Unix-domain socket (the usbmuxd
// daemon) and TCP (the daemon reached over the network, HTTP servers).
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "tethra/stream/byte_stream.hpp"

namespace tethra {

// Connects to a Unix-domain stream socket at a file-system path. A path longer than the
// operating system's socket address allows is asio::error::name_too_long.
asio::awaitable<IoResult<BoxedStream>> connect_unix(std::string path);

// Resolves the host name (or reads a literal address) and connects to the first address that
// accepts.
asio::awaitable<IoResult<BoxedStream>> connect_tcp(std::string host, std::uint16_t port);
asio::awaitable<IoResult<BoxedStream>> connect_tcp(asio::ip::tcp::endpoint endpoint);

// Boxes a socket that is already connected.
BoxedStream make_socket_stream(asio::local::stream_protocol::socket socket);
BoxedStream make_socket_stream(asio::ip::tcp::socket socket);

}  // namespace tethra
