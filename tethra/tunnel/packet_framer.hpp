#pragma once
// Cuts the carrier's byte stream into IP packets. The carrier has no framing of its own: each
// packet ends where its IP header's length says. Pure: the packet loop reads the carrier into
// space(), commits what arrived and takes whole packets until the rest is incomplete.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tethra::tunnel {

class PacketFramer {
 public:
  // Room for several carrier records (a TLS record is at most 16 KiB) behind a partial packet of
  // the largest size an IP header can announce.
  static constexpr std::size_t default_capacity = 256 * 1024;
  static constexpr std::size_t default_read_room = 32 * 1024;

  // The capacity grows to hold a packet of the largest size and `read_room` more.
  explicit PacketFramer(std::size_t capacity = default_capacity, std::size_t read_room = default_read_room);

  // Where the next carrier read goes; never empty once every whole packet has been taken. Moves a
  // partial packet to the front first when the space behind it runs short, so the bytes of a
  // packet taken earlier are gone after this.
  std::span<std::uint8_t> space();
  // The carrier wrote n bytes to the front of space().
  void commit(std::size_t n) { filled_ += n; }

  // The next whole packet, valid until the next call of space(); nullopt while the rest is
  // incomplete; an error once the bytes are not an IP packet (the stream has lost its framing,
  // and stays so).
  std::expected<std::optional<std::span<const std::uint8_t>>, std::string_view> next();

  // Bytes committed and not yet taken as a packet.
  std::size_t buffered() const { return filled_ - begin_; }

 private:
  std::size_t capacity_;
  std::size_t read_room_;
  std::unique_ptr<std::uint8_t[]> storage_;
  // storage_[begin_, filled_) holds bytes not yet taken: the start of a packet still arriving.
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
  // The whole length of the packet at begin_ once its header told it and it is still incomplete.
  std::size_t wanted_ = 0;
  std::string_view lost_;
};

}  // namespace tethra::tunnel
