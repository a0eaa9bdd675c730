#pragma once
// The location service of phones before iOS 17, which lockdown starts directly. It takes plain
// messages and never answers: a position, or the request to go back to the real one.
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/base/bytes.hpp"
#include "tethra/base/result.hpp"
#include "tethra/device/connection.hpp"
#include "tethra/device/provider.hpp"

namespace tethra {

inline constexpr std::string_view simulate_location_service = "com.apple.dt.simulatelocation";

// The messages, apart from any socket.
namespace simulate_location {

// A coordinate as the phone reads it: plain decimal text, no exponent, at most 8 digits after the
// point and no trailing zeros ("48.8583701", "2", "-0.5").
std::string coordinate_text(double value);
// Big-endian 0, then the latitude and the longitude, each as a big-endian length and its text.
Bytes set_message(double latitude, double longitude);
// Big-endian 1.
Bytes clear_message();

}  // namespace simulate_location

class SimulateLocation {
 public:
  explicit SimulateLocation(Tethra connection) : connection_(std::move(connection)) {}

  static asio::awaitable<Result<SimulateLocation>> connect(TethraProvider& provider);

  // Each returns once the message is written and flushed; the phone never confirms one.
  asio::awaitable<Result<void>> set(double latitude, double longitude);
  asio::awaitable<Result<void>> clear();
  // Shuts the connection down, which tells the phone that nothing more comes. A message is only
  // known to have arrived once this succeeds.
  asio::awaitable<Result<void>> close();

 private:
  asio::awaitable<Result<void>> send(Bytes message);

  Tethra connection_;
};

}  // namespace tethra
