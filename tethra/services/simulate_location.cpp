/*
 * Sets or clears a simulated position by writing small binary messages to the phone's location
 * service. set() and clear() build a message and pass it to send(), which writes it to the shared
 * connection and reads no reply, so success means that the bytes were written, not that the phone
 * applied them.
 */
#include "tethra/services/simulate_location.hpp"

#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/lockdown/lockdown.hpp"

namespace tethra {
namespace {

constexpr auto& logger = log::module<"tethra::services::simulate_location">;

// Most significant byte first, whatever the host's byte order: 1 becomes 00 00 00 01.
void append_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

namespace simulate_location {

std::string coordinate_text(double value) {
  // Fixed notation never writes an exponent; eight decimals are about a millimetre.
  std::string text = fmt::format("{:.8f}", value);
  // With eight decimals a finite number has a point, which also stops the zero trimming below.
  if (text.find('.') == std::string::npos) return text;  // "nan", "inf"
  while (text.back() == '0') text.pop_back();
  // A whole number loses its point too: 10 goes from "10.00000000" to "10." and then "10".
  if (text.back() == '.') text.pop_back();
  // A value that rounds to nothing keeps no sign: the phone reads "-0" as an odd zero at best.
  if (text == "-0") text = "0";
  return text;
}

Bytes set_message(double latitude, double longitude) {
  const std::string lat = coordinate_text(latitude);
  const std::string lon = coordinate_text(longitude);
  Bytes out;
  // The 12 is three 32-bit fields: the leading 0 and two text lengths. "48.85837" and "2.2945"
  // make 12 + 8 + 6 = 26 bytes.
  out.reserve(12 + lat.size() + lon.size());
  append_u32(out, 0);
  append_text(out, lat);
  append_text(out, lon);
  return out;
}

Bytes clear_message() {
  Bytes out;
  append_u32(out, 1);
  return out;
}

}  // namespace simulate_location

asio::awaitable<Result<SimulateLocation>> SimulateLocation::connect(TethraProvider& provider) {
  auto connection = co_await lockdown::open_service(provider, std::string(simulate_location_service));
  if (!connection) co_return fail(std::move(connection.error()));
  co_return SimulateLocation(std::move(*connection));
}

// Taking the message by value keeps its bytes alive in this frame until the write ends.
asio::awaitable<Result<void>> SimulateLocation::send(Bytes message) {
  // One write per message: a process ended between two messages leaves whole ones behind.
  co_return co_await connection_.send_raw_with_progress(message);
}

asio::awaitable<Result<void>> SimulateLocation::set(double latitude, double longitude) {
  logger()->debug("Setting the location to {}, {}", latitude, longitude);
  co_return co_await send(simulate_location::set_message(latitude, longitude));
}

asio::awaitable<Result<void>> SimulateLocation::clear() {
  logger()->debug("Clearing the location");
  co_return co_await send(simulate_location::clear_message());
}

// Ends the session: the socket is taken from the connection and shut down, so call it after the
// last message.
asio::awaitable<Result<void>> SimulateLocation::close() {
  auto socket = connection_.take_socket();
  if (!socket) co_return fail(std::move(socket.error()));
  auto shut = co_await (*socket)->shutdown();
  if (!shut) co_return fail(TethraError::socket(shut.error()));
  co_return Result<void>{};
}

}  // namespace tethra
