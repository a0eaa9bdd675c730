#pragma once
// The phone's disk-image mounting service: lists what is mounted, answers the personalization
// queries, takes an image upload and mounts it. Reached through lockdown or, once the CoreDevice
// tunnel is up, through service discovery; the wire protocol is the same on both.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tethra/device/connection.hpp"
#include "tethra/plist/value.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/base/result.hpp"
#include "tethra/tss/tss.hpp"

namespace tethra {

struct RsdHandshake;
class TunnelHandle;

inline constexpr std::string_view image_mounter_service = "com.apple.mobile.mobile_image_mounter";
inline constexpr std::string_view image_mounter_shim_service = "com.apple.mobile.mobile_image_mounter.shim.remote";

class ImageMounter {
 public:
  explicit ImageMounter(Tethra connection) : connection_(std::move(connection)) {}

  static asio::awaitable<Result<ImageMounter>> connect(TethraProvider& provider);
  static asio::awaitable<Result<ImageMounter>> connect_rsd(const RsdHandshake& rsd, TunnelHandle tunnel);

  // The phone's ProductVersion, when lockdown gave it while opening this mounter.
  const std::optional<std::string>& product_version() const { return connection_.product_version(); }

  // The mounted-image entries, as the phone lists them.
  asio::awaitable<Result<plist::Array>> copy_devices();
  // A manifest the phone already holds for this image; NotFound when it holds none.
  asio::awaitable<Result<plist::Data>> query_personalization_manifest(std::string image_type, plist::Data signature);
  asio::awaitable<Result<plist::Data>> query_nonce(std::string personalized_image_type);
  asio::awaitable<Result<plist::Dictionary>> query_personalization_identifiers();
  // The image is borrowed: the caller awaits the upload while it holds the bytes.
  asio::awaitable<Result<void>> upload_image_with_progress(std::string image_type, std::span<const std::uint8_t> image,
                                                           plist::Data signature, RawProgress progress = {});
  asio::awaitable<Result<void>> mount_image(std::string image_type, plist::Data signature, plist::Data trust_cache);

  // Whether an image of this type is mounted, as phones before iOS 17 tell it.
  asio::awaitable<Result<bool>> lookup_image(std::string image_type);
  // Mounts the classic developer disk image that was uploaded with this signature.
  asio::awaitable<Result<void>> mount_classic(plist::Data signature);

  // Uploads and mounts the personalized developer disk image, with the manifest the phone already
  // holds for it or else a ticket from the signing server `tss`. The image and the build manifest
  // are borrowed: the caller awaits the mount while it holds them. `progress` follows the upload.
  asio::awaitable<Result<void>> mount_personalized_with_callback(TethraProvider& provider,
                                                                 std::span<const std::uint8_t> image,
                                                                 plist::Data trust_cache,
                                                                 std::span<const std::uint8_t> build_manifest,
                                                                 std::uint64_t unique_chip_id, tss::TssServer tss,
                                                                 RawProgress progress = {});
  // The same for a mounter reached through service discovery.
  asio::awaitable<Result<void>> mount_personalized_with_callback_rsd(const RsdHandshake& rsd, TunnelHandle tunnel,
                                                                     std::span<const std::uint8_t> image,
                                                                     plist::Data trust_cache,
                                                                     std::span<const std::uint8_t> build_manifest,
                                                                     std::uint64_t unique_chip_id,
                                                                     tss::TssServer tss, RawProgress progress = {});

  // A fresh connection to the same service replaces the current one, which closes.
  void replace_connection(Tethra connection) { connection_ = std::move(connection); }

 private:
  asio::awaitable<Result<plist::Dictionary>> request(const plist::Dictionary& command);
  // A refused manifest query can leave the phone's side of the connection unusable, so the TSS
  // path goes on over a fresh one, made the way the current one was.
  using Reconnect = std::function<asio::awaitable<Result<ImageMounter>>()>;
  asio::awaitable<Result<void>> mount_personalized(Reconnect reconnect, std::span<const std::uint8_t> image,
                                                   plist::Data trust_cache,
                                                   std::span<const std::uint8_t> build_manifest,
                                                   std::uint64_t unique_chip_id, tss::TssServer tss,
                                                   RawProgress progress);

  Tethra connection_;
};

// The requests, and the readings of their replies, apart from any socket.
namespace image_mounter {

plist::Dictionary copy_devices_request();
plist::Dictionary manifest_request(std::string_view image_type, const plist::Data& signature);
plist::Dictionary nonce_request(std::string_view personalized_image_type);
plist::Dictionary identifiers_request();
plist::Dictionary receive_bytes_request(std::string_view image_type, std::uint64_t image_size,
                                        const plist::Data& signature);
plist::Dictionary mount_request(std::string_view image_type, const plist::Data& signature,
                                const plist::Data& trust_cache);

// Phones before iOS 17 mount an uploaded image from this path.
inline constexpr std::string_view classic_staging_path = "/private/var/mobile/Media/PublicStaging/staging.dimage";
inline constexpr std::string_view classic_image_type = "Developer";

plist::Dictionary lookup_image_request(std::string_view image_type);
plist::Dictionary classic_mount_request(const plist::Data& signature);
// A non-empty "ImageSignature" array (iOS 14 and later) or "ImagePresent" true (earlier) means
// mounted; either one saying otherwise means not; a reply with neither is no answer.
Result<bool> image_mounted_from_lookup(const plist::Dictionary& reply);
// The signature file as the mount commands carry it. An empty file is no signature.
Result<plist::Data> classic_signature(std::span<const std::uint8_t> file);

Result<plist::Array> entries_from_reply(plist::Dictionary reply);
Result<plist::Data> manifest_from_reply(plist::Dictionary reply);
Result<plist::Data> nonce_from_reply(plist::Dictionary reply);
Result<plist::Dictionary> identifiers_from_reply(plist::Dictionary reply);
Result<void> check_receive_bytes_ack(const plist::Dictionary& reply);
Result<void> check_upload_complete(const plist::Dictionary& reply);
Result<void> check_mount_complete(const plist::Dictionary& reply);

// The image's SHA-384 digest, which names it in the personalization queries.
Result<plist::Data> image_digest(std::span<const std::uint8_t> image);
// The build manifest file, XML or binary, as the dictionary it must be.
Result<plist::Dictionary> parse_build_manifest(std::span<const std::uint8_t> bytes);

}  // namespace image_mounter

// Asks TSS for the personalization manifest of the developer disk image for the phone behind the
// mounter: its identifiers and a fresh nonce from the phone, the identity from the build manifest,
// the ticket from the server `tss`. The mounter and the manifest are borrowed: the caller awaits
// this while it holds them.
asio::awaitable<Result<plist::Data>> get_manifest_from_tss(ImageMounter& mounter,
                                                           const plist::Dictionary& build_manifest,
                                                           std::uint64_t unique_chip_id, tss::TssServer tss);

}  // namespace tethra
