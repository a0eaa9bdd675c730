#pragma once
// A small process-wide memo of what was derived from some bytes: the same bytes give the same
// value again without deriving it anew. Entries are keyed by a SHA-256 digest of the bytes, so
// no copy of them (a pairing record holds private keys) is kept as a key. Bounded, the least
// recently used entry leaving first; safe to use from any thread.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tethra {

using ContentDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the parts, each preceded by its length, so that different splits of the same
// bytes differ. Empty only when the digest cannot be computed.
std::optional<ContentDigest> content_digest(std::initializer_list<std::span<const std::uint8_t>> parts);

template <typename T, std::size_t Capacity>
class ContentCache {
 public:
  std::optional<T> find(const ContentDigest& digest) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
    if (found == entries_.end()) return std::nullopt;
    std::rotate(entries_.begin(), found, found + 1);
    return entries_.front().value;
  }

  void add(const ContentDigest& digest, T value) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
    if (found != entries_.end()) return;  // another task derived the same value meanwhile
    if (entries_.size() == Capacity) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{digest, std::move(value)});
  }

 private:
  struct Entry {
    ContentDigest digest;
    T value;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tethra
