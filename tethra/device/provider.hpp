#pragma once
// How every service reaches a phone.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tethra/device/connection.hpp"
#include "tethra/device/pairing_file.hpp"
#include "tethra/base/result.hpp"

namespace tethra {

class TethraProvider {
 public:
  virtual ~TethraProvider() = default;
  virtual asio::awaitable<Result<Tethra>> connect(std::uint16_t port) = 0;
  virtual std::string label() const = 0;
  virtual asio::awaitable<Result<PairingFile>> get_pairing_file() = 0;
  // For diagnostics.
  virtual std::string describe() const = 0;
};

}  // namespace tethra
