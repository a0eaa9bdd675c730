// Pairing records come from the daemon; any bytes must give a record or an error.
#include <cstddef>
#include <cstdint>

#include "tethra/device/pairing_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tethra::PairingFile::from_bytes({data, size});
  (void)tethra::wrap_pem({data, size}, "CERTIFICATE");
  return 0;
}
