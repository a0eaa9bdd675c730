#pragma once
// A provider that hands out scripted connections, one script per connect, and counts how often
// the pairing record was asked for.
#include <fmt/format.h>

#include "tethra/base/endian.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/usbmuxd/error.hpp"
#include "usbmuxd_test_support.hpp"

namespace tethra::test {

// One length-prefixed property-list frame, as lockdown and the services send them.
inline Bytes frame(const plist::Dictionary& dictionary) {
  const std::string xml = plist::to_xml(plist::Value(dictionary));
  Bytes out;
  // The length counts the XML alone, without its own four bytes.
  tethra::bytes::append_be(out, static_cast<std::uint32_t>(xml.size()));
  append(out, bytes_of(xml));
  return out;
}

inline Bytes frames(std::initializer_list<plist::Dictionary> dictionaries) {
  Bytes out;
  for (const auto& d : dictionaries) append(out, frame(d));
  return out;
}

// The frames a connection wrote, read back.
inline std::vector<plist::Dictionary> written_frames(const Bytes& written) {
  std::vector<plist::Dictionary> out;
  std::size_t at = 0;
  // The subtraction cannot wrap, because at advances only past a frame already found to fit. A
  // tail too short for a length, or a body that is cut off, ends the loop without an error.
  while (written.size() - at >= 4) {
    const std::size_t n = tethra::bytes::load_be32(written.data() + at);
    if (written.size() - at - 4 < n) break;
    auto value = plist::parse(std::span(written).subspan(at + 4, n));
    // A body that is no dictionary still takes its place as an empty one, so the frame count stays
    // right.
    out.push_back(value && value->is<plist::Dictionary>() ? *value->as<plist::Dictionary>() : plist::Dictionary{});
    at += 4 + n;
  }
  return out;
}

class FakeProvider final : public TethraProvider {
 public:
  explicit FakeProvider(std::vector<std::shared_ptr<Script>> scripts,
                        Result<PairingFile> pairing_file = fail(TethraError::unexpected_response("no pairing record")))
      : scripts_(std::move(scripts)), pairing_file_(std::move(pairing_file)) {}

  asio::awaitable<Result<Tethra>> connect(std::uint16_t port) override {
    ports.push_back(port);
    if (next_ >= scripts_.size()) co_return fail(to_error(*UsbmuxdError::from_code(3)));
    co_return Tethra(scripted_stream(scripts_[next_++]), "trovia");
  }
  std::string label() const override { return "trovia"; }
  asio::awaitable<Result<PairingFile>> get_pairing_file() override {
    ++pairing_file_reads;
    co_return pairing_file_;
  }
  std::string describe() const override { return fmt::format("FakeProvider({} scripts)", scripts_.size()); }

  std::vector<std::uint16_t> ports;
  int pairing_file_reads = 0;

 private:
  std::vector<std::shared_ptr<Script>> scripts_;
  std::size_t next_ = 0;
  Result<PairingFile> pairing_file_;
};

inline std::shared_ptr<Script> script_of(Bytes incoming) {
  auto script = std::make_shared<Script>();
  script->incoming = std::move(incoming);
  return script;
}

}  // namespace tethra::test
