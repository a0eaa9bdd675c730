#pragma once
// The route to one phone through the daemon: every call opens a connection of its own.
#include <cstdint>
#include <string>

#include "tethra/device/provider.hpp"
#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/des.hpp"

namespace tethra::usbmuxd {

class UsbmuxdProvider final : public TethraProvider {
 public:
  UsbmuxdProvider(UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id, std::string label)
      : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

  asio::awaitable<Result<Tethra>> connect(std::uint16_t port) override;
  std::string label() const override { return label_; }
  asio::awaitable<Result<PairingFile>> get_pairing_file() override;
  std::string describe() const override;

  const UsbmuxdAddr& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  UsbmuxdAddr addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

// The tag of the provider's connections is the daemon's number for the device.
UsbmuxdProvider make_provider(const UsbmuxdDevice& device, UsbmuxdAddr addr, std::string label);

}  // namespace tethra::usbmuxd
