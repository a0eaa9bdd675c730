#pragma once
// What the simulated phone's small TCP test services and their clients agree on: the ports the
// services listen on inside the phone's network, and the digest that sink and source exchange.
// Shared by the simulator and the test kit, so it includes nothing of the device library.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace test_services {

inline constexpr std::uint16_t echo_port = 7;
inline constexpr std::uint16_t sink_port = 9;
inline constexpr std::uint16_t source_port = 19;
inline constexpr std::uint16_t hangup_port = 1001;
inline constexpr std::uint16_t reset_port = 1002;
// Nothing listens here: the kernel answers a SYN with an RST.
inline constexpr std::uint16_t closed_port = 1003;

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  Digest finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace test_services
