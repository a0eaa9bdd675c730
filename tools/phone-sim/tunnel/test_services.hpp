#pragma once
// Small TCP services that the tests reach through the tunnel. They run on the kernel's TCP inside
// the phone's namespace, or directly over a (TLS) service stream for a baseline without tunnel.
//
//   echo    sends back every byte; after the client's FIN it sends its own and closes
//   sink    reads an 8-byte big-endian count N, then N bytes; replies with the 8-byte count and
//           the 32-byte SHA-256 of those bytes, then closes
//   source  reads an 8-byte big-endian count N; sends N pseudo-random bytes, then their 32-byte
//           SHA-256, then closes
//   hangup  closes at once after accepting (an orderly FIN)
//   reset   aborts at once after accepting (an RST)
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/test_services_wire.hpp"
#include "tunnel/channel.hpp"
#include "tunnel/phone_network.hpp"

namespace phone_sim::tunnel {

enum class TestService { echo, sink, source, hangup, reset };

// The ports are those of tools/testkit/test_services_wire.hpp.
std::optional<TestService> test_service_named(std::string_view name);

// Serves one connection; returns when it is done. Does not close the channel's descriptor.
void serve_test_service(TestService service, Channel& channel);

// The services listening inside the phone's network, one thread per connection.
class TestServers {
 public:
  static Expected<std::unique_ptr<TestServers>> start(const PhoneNetwork& network);
  ~TestServers();

 private:
  TestServers() = default;
  struct Listener {
    TestService service;
    int fd;
  };
  std::vector<Listener> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace phone_sim::tunnel
