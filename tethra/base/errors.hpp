#pragma once
// The device library's one error type. Every variant has one fixed display text (message());
// debug() names the variant and its payload, for logs only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tethra {

namespace plist {
class Dictionary;
}

enum class UsbmuxdErrorKind {
  ConnectionRefused,
  BadCommand,
  BadDevice,
  BadVersion,
  MissingField,
  UnexpectedFieldType,
  UnknownMessageType,
};

struct UsbmuxdError {
  UsbmuxdErrorKind kind;
  std::string text;  // MissingField, UnexpectedFieldType, UnknownMessageType
  std::string message() const;
  std::string debug() const;
  // The daemon's numeric result codes 1, 2, 3 and 6; anything else has no kind.
  static std::optional<UsbmuxdError> from_code(long long code);
};

enum class HeartbeatError { SleepyTime, Timeout };
enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

std::string_view message(HeartbeatError e);
std::string_view message(CdTunnelError e);

// The RemoteXPC layer's errors: HTTP/2 framing and the XPC wire format.
enum class XpcErrorKind {
  UnknownFrame,           // value: the frame type
  UnknownHttpSetting,     // value: the setting identifier
  UninitializedStreamId,
  UnknownXpcType,         // value: the type code as read
  MalformedXpc,
  InvalidXpcMagic,
  UnexpectedXpcVersion,
  InvalidCString,
  HttpStreamReset,
  HttpGoAway,             // text: what the peer said
};

struct XpcError {
  XpcErrorKind kind;
  std::uint64_t value = 0;
  std::string text;
  std::string message() const;
  std::string debug() const;
};

// Errors of a CoreDevice action invocation.
enum class CoreDeviceErrorKind {
  DeviceError,     // text: the debug form of the phone's error value
  MissingField,    // text: the field name
  MalformedField,  // text: the field name
};

struct CoreDeviceError {
  CoreDeviceErrorKind kind;
  std::string text;
  std::string message() const;
  std::string debug() const;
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
    Utf8Error,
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
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    Heartbeat,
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
  static TethraError ffi_buffer_too_small(std::size_t needed, std::size_t got);
  static TethraError heartbeat(HeartbeatError e);
  static TethraError cd_tunnel(CdTunnelError e);
  static TethraError usbmuxd(UsbmuxdError e);
  static TethraError xpc(XpcError e);
  static TethraError core_device(CoreDeviceError e);

  // Maps the error text of a phone reply to a variant; empty when the text is not one we know.
  static std::optional<TethraError> from_device_error_type(std::string_view error_text,
                                                           const plist::Dictionary& reply);

  Kind kind() const { return kind_; }
  // The payload text: the phone's text for UnexpectedResponse, UnknownErrorType, InternalError and
  // Http; the library's description for Socket, Tls, Plist, Json and the other wrapped errors.
  const std::string& text() const { return text_; }
  std::error_code io_error() const { return io_; }
  std::size_t first_size() const { return a_; }
  std::size_t second_size() const { return b_; }
  CdTunnelError cd_tunnel_error() const { return cd_tunnel_; }  // meaningful for CdTunnel only
  const std::optional<UsbmuxdError>& usbmuxd_error() const { return usbmuxd_; }
  const std::optional<XpcError>& xpc_error() const { return xpc_; }
  const std::optional<CoreDeviceError>& core_device_error() const { return core_device_; }

  std::string message() const;  // the display text
  std::string debug() const;     // variant name and payload

  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Kind kind_;
  std::string text_;
  std::error_code io_;
  std::size_t a_ = 0, b_ = 0;
  HeartbeatError heartbeat_ = HeartbeatError::Timeout;
  CdTunnelError cd_tunnel_ = CdTunnelError::PacketTooShort;
  std::optional<UsbmuxdError> usbmuxd_;
  std::optional<XpcError> xpc_;
  std::optional<CoreDeviceError> core_device_;
};

std::string_view kind_name(TethraError::Kind kind);

}  // namespace tethra
