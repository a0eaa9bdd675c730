#pragma once
// The device library's one error type. Every variant has one fixed display text (message());
// debug() names the variant and its payload, for logs only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tethra {

// A protocol's own error value inside a TethraError. Each protocol folder defines its kinds and
// their texts beside the code that produces them; base holds only the frame that carries them, so
// that it depends on no protocol.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
};

template <typename E>
class DetailOf final : public ErrorDetail {
 public:
  explicit DetailOf(E value) : value_(std::move(value)) {}
  const E& value() const { return value_; }
  // A struct detail answers for itself; an enum detail through free functions found beside it.
  std::string message() const override {
    if constexpr (requires { value_.message(); }) {
      return std::string(value_.message());
    } else {
      return std::string(error_message(value_));
    }
  }
  std::string debug() const override {
    if constexpr (requires { value_.debug(); }) {
      return std::string(value_.debug());
    } else {
      return std::string(error_debug(value_));
    }
  }

 private:
  E value_;
};

class TethraError {
 public:
  enum class Kind {
    Socket,
    PemParseFailed,
    Tls,
    TlsBuilderFailed,
    Timeout,
    Plist,
    Utf8,
    Json,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    Http,
    UnexpectedResponse,
    GetProhibited,
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    CdTunnel,
    Usbmuxd,
    Xpc,
    CoreDevice,
  };

  TethraError(Kind kind) : kind_(kind) {}  // NOLINT: the payload-free variants convert implicitly
  TethraError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // Constructors for the variants that carry a payload.
  static TethraError socket(std::error_code ec);
  static TethraError pem_parse_failed(std::string detail);
  static TethraError tls(std::string detail);
  static TethraError tls_builder_failed(std::string detail);
  static TethraError plist(std::string detail);
  static TethraError utf8(std::string detail);
  static TethraError json(std::string detail);
  static TethraError addr_parse(std::string detail);
  static TethraError not_enough_bytes(std::size_t got, std::size_t expected);
  static TethraError http(std::string text);
  static TethraError unexpected_response(std::string text);
  static TethraError unknown_error_type(std::string text);
  static TethraError internal_error(std::string detail);

  // A variant whose payload is a protocol's own error value (CdTunnel, Usbmuxd, Xpc, CoreDevice):
  // each protocol's to_error() calls this with its kind.
  template <typename E>
  static TethraError with_detail(Kind kind, E detail) {
    TethraError e(kind);
    e.detail_ = std::make_shared<const DetailOf<E>>(std::move(detail));
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text: the phone's text for UnexpectedResponse, UnknownErrorType, InternalError and
  // Http; the library's description for Socket, Tls, Plist, Json and the other wrapped errors.
  const std::string& text() const { return text_; }
  std::error_code io_error() const { return io_; }
  std::size_t first_size() const { return a_; }
  std::size_t second_size() const { return b_; }
  // The protocol's error value when this variant carries one of type E, otherwise null.
  template <typename E>
  const E* detail() const {
    const auto* held = dynamic_cast<const DetailOf<E>*>(detail_.get());
    return held ? &held->value() : nullptr;
  }

  std::string message() const;  // the display text
  std::string debug() const;     // variant name and payload

  // What a person can act on when the display text names none of it (no daemon at the address, a
  // name that does not resolve, a certificate that is not trusted, a phone never paired with this
  // computer): found where the failure arose and carried with the error through every layer, so
  // that a process serving many phones names each failure's own cause. Neither message() nor
  // debug() shows it.
  const std::string* cause() const { return cause_.get(); }
  TethraError with_cause(std::string text) && {
    cause_ = std::make_shared<const std::string>(std::move(text));
    return std::move(*this);
  }

  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Kind kind_;
  std::string text_;
  std::error_code io_;
  std::size_t a_ = 0, b_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;  // shared: an error is copied more often than made
  std::shared_ptr<const std::string> cause_;    // shared for the same reason
};

std::string_view kind_name(TethraError::Kind kind);

}  // namespace tethra
