/*
 * Hashes a list of byte ranges into one SHA-256 digest through OpenSSL, the key ContentCache looks
 * entries up by. The algorithm object is shared by the process, while each call makes its own
 * context, so concurrent calls share no hashing state. A failed step ends in an empty result.
 */
#include "tethra/base/content_cache.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tethra {

std::optional<ContentDigest> content_digest(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Fetched once: an implicit fetch on every call costs more than hashing a pairing record.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                      EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL queues errors per thread, so the queue is emptied here lest a later, unrelated call
  // report this failure as its own.
  auto give_up = []() -> std::optional<ContentDigest> {
    ERR_clear_error();
    return std::nullopt;
  };
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256.get(), nullptr) != 1) return give_up();
  for (std::span<const std::uint8_t> part : parts) {
    const std::uint64_t size = part.size();
    std::uint8_t length[8];
    // Most significant byte first on any machine: a part of 258 bytes is preceded by six zeros,
    // then 1 and 2.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    if (EVP_DigestUpdate(context.get(), length, sizeof length) != 1 ||
        EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) {
      return give_up();
    }
  }
  ContentDigest digest;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &written) != 1 || written != digest.size()) return give_up();
  return digest;
}

}  // namespace tethra
