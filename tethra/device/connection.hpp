#pragma once
// Tethra: one connection to one phone service, with length-prefixed property-list framing and
// the TLS upgrade authenticated by the pairing record.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/device/pairing_file.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/plist_frame.hpp"
#include "tethra/base/result.hpp"
#include "tethra/stream/byte_stream.hpp"

namespace tethra {

// Maps the error text of a phone reply to a variant; empty when the text is not one we know.
std::optional<TethraError> from_device_error_type(std::string_view error_text, const plist::Dictionary& reply);

// Bytes written so far and the whole size, told after each chunk of a raw upload.
using RawProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;

class Tethra {
 public:
  Tethra(BoxedStream socket, std::string label);

  const std::string& label() const { return label_; }
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::string udid) { udid_ = std::move(udid); }
  // The phone's ProductVersion, as the lockdown session that opened this service read it.
  const std::optional<std::string>& product_version() const { return product_version_; }
  void set_product_version(std::string version) { product_version_ = std::move(version); }
  bool has_socket() const { return socket_ != nullptr; }

  asio::awaitable<Result<void>> send_plist(const plist::Dictionary& dictionary);
  asio::awaitable<Result<plist::Dictionary>> read_plist();
  asio::awaitable<Result<plist::Value>> read_plist_value();
  asio::awaitable<Result<void>> send_raw_with_progress(std::span<const std::uint8_t> bytes, RawProgress progress = {});
  asio::awaitable<Result<void>> start_session(const PairingFile& pairing_file, bool legacy);
  Result<BoxedStream> take_socket();

 private:
  std::string label_;
  std::optional<std::string> udid_;
  std::optional<std::string> product_version_;
  BoxedStream socket_;
};

// A frame's body read as a property list, XML or binary.
Result<plist::Value> parse_frame_body(std::span<const std::uint8_t> body);

// Turns a reply that carries "Error" into the error it reports; other replies pass unchanged.
Result<plist::Dictionary> check_reply_error(plist::Dictionary reply);

}  // namespace tethra
