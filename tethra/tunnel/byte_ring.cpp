/*
 * Moves bytes into and out of a circular buffer, splitting a copy in two where it crosses the end
 * of the storage. Writers go through copy_in and pop reads through peek, all placing offsets
 * relative to head_.
 */
#include "tethra/tunnel/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tethra::tunnel {

void ByteRing::copy_in(std::size_t at, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // With capacity 8, head_ 6 and at 1, start is 7: one byte goes there and the rest to the front.
  // at + bytes.size() must not exceed the capacity, or the copy overruns.
  const std::size_t start = index(at);
  const std::size_t first = std::min(bytes.size(), capacity_ - start);
  std::memcpy(storage_.get() + start, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(storage_.get(), bytes.data() + first, bytes.size() - first);
}

std::size_t ByteRing::push(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), free());
  copy_in(size_, bytes.first(n));
  size_ += n;
  return n;
}

void ByteRing::write_ahead(std::size_t offset, std::span<const std::uint8_t> bytes) {
  copy_in(size_ + offset, bytes);
}

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> ByteRing::peek(std::size_t offset,
                                                                                       std::size_t length) const {
  // The range is not checked against size_; the caller keeps it within the stored bytes.
  if (capacity_ == 0 || length == 0) return {};
  const std::size_t start = index(offset);
  const std::size_t first = std::min(length, capacity_ - start);
  return {std::span(storage_.get() + start, first), std::span(storage_.get(), length - first)};
}

std::size_t ByteRing::pop(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  auto [a, b] = peek(0, n);
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  consume(n);
  return n;
}

void ByteRing::consume(std::size_t count) {
  count = std::min(count, size_);
  size_ -= count;
  // The head only moves forward: bytes written ahead of the stored ones stay where they are.
  head_ = index(count);
}

}  // namespace tethra::tunnel
