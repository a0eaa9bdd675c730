#pragma once
// A fixed-capacity ring of bytes: the send buffer (bytes from the oldest unacknowledged one on)
// and the receive buffer (unread bytes, with room behind them where out-of-order data waits).
// Storage is allocated once; nothing is moved when bytes are consumed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tethra::tunnel {

class ByteRing {
 public:
  // The storage is left uninitialised: a connection has two rings of a megabyte, zeroing them cost
  // more CPU than everything else a short exchange does, and an untouched page is never faulted in.
  explicit ByteRing(std::size_t capacity)
      : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends as much as fits; returns how much.
  std::size_t push(std::span<const std::uint8_t> bytes);
  // Copies bytes to `offset` past the end of the stored bytes without storing them yet (data that
  // arrived ahead of a gap). The caller keeps offset + bytes.size() <= free().
  void write_ahead(std::size_t offset, std::span<const std::uint8_t> bytes);
  // Makes `count` bytes past the end, already written with write_ahead, part of the stored bytes.
  void extend(std::size_t count) { size_ += count; }
  // The stored bytes [offset, offset + length) as at most two pieces.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> peek(std::size_t offset,
                                                                               std::size_t length) const;
  // Copies out and drops up to out.size() bytes from the front.
  std::size_t pop(std::span<std::uint8_t> out);
  // Drops up to count bytes from the front.
  void consume(std::size_t count);
  // Starts an empty ring over at the front of its storage, so that a reader keeping up works in
  // the same few cache lines instead of sweeping the whole buffer. The caller makes sure nothing
  // was written ahead: those bytes sit at offsets from the current end.
  void rewind() {
    if (size_ == 0) head_ = 0;
  }

 private:
  std::size_t index(std::size_t offset) const {
    const std::size_t i = head_ + offset;
    return i >= capacity_ ? i - capacity_ : i;
  }
  void copy_in(std::size_t at, std::span<const std::uint8_t> bytes);

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tethra::tunnel
