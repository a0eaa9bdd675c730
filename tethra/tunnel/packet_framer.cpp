#include "tethra/tunnel/packet_framer.hpp"

#include <algorithm>
#include <cstring>

#include "tethra/tunnel/ipv6.hpp"

namespace tethra::tunnel {

namespace {

constexpr std::size_t largest_ip_packet = ipv6_header_size + 0xFFFF;

// A packet of the largest size must fit whole, with room behind it for the read that completes it.
std::size_t usable_capacity(std::size_t capacity, std::size_t read_room) {
  return std::max(capacity, largest_ip_packet + std::max<std::size_t>(read_room, 1));
}

}  // namespace

PacketFramer::PacketFramer(std::size_t capacity, std::size_t read_room)
    : capacity_(usable_capacity(capacity, read_room)),
      read_room_(std::max<std::size_t>(read_room, 1)),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

std::span<std::uint8_t> PacketFramer::space() {
  if (begin_ == filled_) {
    // Starting over at the front keeps a loop that keeps up in the same cache lines.
    begin_ = filled_ = 0;
  } else if (capacity_ - filled_ < read_room_ || begin_ + wanted_ > capacity_) {
    // Moving the partial packet to the front after every read would copy half a packet per
    // carrier record on average; with room to spare it happens once per many packets.
    std::memmove(storage_.get(), storage_.get() + begin_, filled_ - begin_);
    filled_ -= begin_;
    begin_ = 0;
  }
  return {storage_.get() + filled_, capacity_ - filled_};
}

std::expected<std::optional<std::span<const std::uint8_t>>, std::string_view> PacketFramer::next() {
  using Packet = std::optional<std::span<const std::uint8_t>>;
  if (!lost_.empty()) return std::unexpected(lost_);
  const std::span<const std::uint8_t> rest(storage_.get() + begin_, filled_ - begin_);
  auto length = next_packet_length(rest);
  if (!length) {
    lost_ = length.error();
    return std::unexpected(lost_);
  }
  if (!*length || rest.size() < **length) {
    wanted_ = length->value_or(0);
    return Packet{};
  }
  wanted_ = 0;
  begin_ += **length;
  return Packet{rest.first(**length)};
}

}  // namespace tethra::tunnel
