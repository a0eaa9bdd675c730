// The CDTunnel handshake response: its header and its JSON body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tethra/services/core_device_proxy.hpp"

// Splits the input into header and body for the two decoders, then gives the body decoder all of
// it, so inputs shorter than a header reach it too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  // Both first() and subspan() require at least header_size bytes.
  if (bytes.size() >= tethra::CdTunnel::header_size) {
    (void)tethra::CdTunnel::decode_response_header(bytes.first<tethra::CdTunnel::header_size>());
    (void)tethra::CdTunnel::decode_response_body(bytes.subspan(tethra::CdTunnel::header_size));
  }
  (void)tethra::CdTunnel::decode_response_body(bytes);
  return 0;
}
