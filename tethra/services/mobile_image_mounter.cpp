#include "tethra/services/mobile_image_mounter.hpp"

#include <utility>

#include <fmt/format.h>

#include "tethra/base/log.hpp"
#include "tethra/lockdown/lockdown.hpp"
#include "tethra/services/rsd.hpp"

namespace tethra {
namespace {

constexpr auto& logger = log::module<"tethra::services::mobile_image_mounter">;

// What a "Status" says: the string itself, or nothing when it is missing or of another type.
const std::string* status_of(const plist::Dictionary& reply) { return reply.get_string("Status"); }

}  // namespace

namespace image_mounter {

plist::Dictionary copy_devices_request() { return {{"Command", "CopyDevices"}}; }

// The image type goes out under two keys with the same value. When mount_personalized asks, the
// signature passed here is the image's SHA-384 digest, not a manifest.
plist::Dictionary manifest_request(std::string_view image_type, const plist::Data& signature) {
  return {{"Command", "QueryPersonalizationManifest"},
          {"PersonalizedImageType", image_type},
          {"ImageType", image_type},
          {"ImageSignature", signature}};
}

plist::Dictionary nonce_request(std::string_view personalized_image_type) {
  return {{"Command", "QueryNonce"}, {"PersonalizedImageType", personalized_image_type}};
}

plist::Dictionary identifiers_request() { return {{"Command", "QueryPersonalizationIdentifiers"}}; }

// image_size announces how many raw bytes follow the acknowledgement, so it must equal the length
// of the span that is then sent.
plist::Dictionary receive_bytes_request(std::string_view image_type, std::uint64_t image_size,
                                        const plist::Data& signature) {
  return {{"Command", "ReceiveBytes"},
          {"ImageType", image_type},
          {"ImageSize", image_size},
          {"ImageSignature", signature}};
}

plist::Dictionary mount_request(std::string_view image_type, const plist::Data& signature,
                                const plist::Data& trust_cache) {
  return {{"Command", "MountImage"},
          {"ImageType", image_type},
          {"ImageSignature", signature},
          {"ImageTrustCache", trust_cache}};
}

plist::Dictionary lookup_image_request(std::string_view image_type) {
  return {{"Command", "LookupImage"}, {"ImageType", image_type}};
}

// Unlike mount_request, this names the staged file by path and carries no trust cache; the image
// type is fixed, so the caller supplies just the signature.
plist::Dictionary classic_mount_request(const plist::Data& signature) {
  return {{"Command", "MountImage"},
          {"ImageType", classic_image_type},
          {"ImageSignature", signature},
          {"ImagePath", classic_staging_path}};
}

Result<bool> image_mounted_from_lookup(const plist::Dictionary& reply) {
  // When this key is present it alone decides, and ImagePresent is not consulted: an empty array
  // beside ImagePresent true still gives false. A value of another type is an error rather than
  // "not mounted", so that a malformed reply does not lead the caller to mount again.
  if (const auto* signatures = reply.get("ImageSignature")) {
    const auto* array = signatures->as<plist::Array>();
    if (!array) return fail(TethraError::unexpected_response("ImageSignature is not an array in LookupImage response"));
    return !array->empty();
  }
  // Presence is tested apart from the type, so that a non-boolean value gets its own error instead
  // of the "neither" one below.
  if (reply.get("ImagePresent")) {
    const auto present = reply.get_bool("ImagePresent");
    if (!present) return fail(TethraError::unexpected_response("ImagePresent is not a boolean in LookupImage response"));
    return *present;
  }
  return fail(TethraError::unexpected_response("neither ImageSignature nor ImagePresent in LookupImage response"));
}

Result<plist::Data> classic_signature(std::span<const std::uint8_t> file) {
  if (file.empty()) return fail(TethraError::unexpected_response("the developer disk image signature is empty"));
  return plist::Data(file.begin(), file.end());
}

// The reply is taken by value so that the array can be moved out of it instead of copied; the
// pointers below point into that parameter, which lives until the return. A missing key and a
// value of the wrong type both end as a null array and give the same error. The next three readers
// work the same way.
Result<plist::Array> entries_from_reply(plist::Dictionary reply) {
  auto* entries = reply.get("EntryList");
  auto* array = entries ? entries->as<plist::Array>() : nullptr;
  if (!array) return fail(TethraError::unexpected_response("missing EntryList array in CopyDevices response"));
  return std::move(*array);
}

Result<plist::Data> manifest_from_reply(plist::Dictionary reply) {
  auto* signature = reply.get("ImageSignature");
  auto* data = signature ? signature->as<plist::Data>() : nullptr;
  // A missing manifest is an ordinary answer here, so it gets the NotFound kind rather than the
  // unexpected-response error the neighbouring readers use.
  if (!data) return fail(TethraError::Kind::NotFound);
  return std::move(*data);
}

Result<plist::Data> nonce_from_reply(plist::Dictionary reply) {
  auto* nonce = reply.get("PersonalizationNonce");
  auto* data = nonce ? nonce->as<plist::Data>() : nullptr;
  if (!data) return fail(TethraError::unexpected_response("missing PersonalizationNonce data in response"));
  return std::move(*data);
}

Result<plist::Dictionary> identifiers_from_reply(plist::Dictionary reply) {
  auto* identifiers = reply.get("PersonalizationIdentifiers");
  auto* dictionary = identifiers ? identifiers->as<plist::Dictionary>() : nullptr;
  if (!dictionary) {
    return fail(TethraError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
  }
  return std::move(*dictionary);
}

// Gates the raw transfer: until this passes, no image bytes may be sent. A missing or non-string
// Status is reported apart from a wrong one, and the wrong one is also logged, since the returned
// error does not include its text.
Result<void> check_receive_bytes_ack(const plist::Dictionary& reply) {
  const std::string* status = status_of(reply);
  if (!status) return fail(TethraError::unexpected_response("missing Status in ReceiveBytes response"));
  if (*status != "ReceiveBytesAck") {
    logger()->error("Received bad response to SendBytes: {:?}", *status);
    return fail(TethraError::unexpected_response("expected ReceiveBytesAck Status in upload response"));
  }
  return {};
}

Result<void> check_upload_complete(const plist::Dictionary& reply) {
  const std::string* status = status_of(reply);
  if (!status) return fail(TethraError::unexpected_response("missing Status after image upload"));
  if (*status != "Complete") {
    logger()->error("Image send failure: {:?}", *status);
    return fail(TethraError::unexpected_response("expected Complete Status after image upload"));
  }
  return {};
}

// Expects the same "Complete" as check_upload_complete but words its errors differently, so a
// caller can tell a failed mount from a failed upload.
Result<void> check_mount_complete(const plist::Dictionary& reply) {
  const std::string* status = status_of(reply);
  if (!status) return fail(TethraError::unexpected_response("missing Status in MountImage response"));
  if (*status != "Complete") {
    logger()->error("Image send failure: {:?}", *status);
    return fail(TethraError::unexpected_response("expected Complete Status in MountImage response"));
  }
  return {};
}

}  // namespace image_mounter

asio::awaitable<Result<ImageMounter>> ImageMounter::connect(TethraProvider& provider) {
  auto connection = co_await lockdown::open_service(provider, std::string(image_mounter_service));
  if (!connection) co_return fail(std::move(connection.error()));
  co_return ImageMounter(std::move(*connection));
}

// The service discovery route asks for the shim service name, not the lockdown one. The tunnel
// handle is moved into the connection attempt, so a caller that may reconnect has to keep a copy.
asio::awaitable<Result<ImageMounter>> ImageMounter::connect_rsd(const RsdHandshake& rsd, TunnelHandle tunnel) {
  auto connection = co_await rsd.connect_plist(std::string(image_mounter_shim_service), std::move(tunnel));
  if (!connection) co_return fail(std::move(connection.error()));
  co_return ImageMounter(std::move(*connection));
}

// Sends one command and reads one plist. Replies are paired with commands purely by order, so a
// reply left unread would be taken as the answer to the next command.
asio::awaitable<Result<plist::Dictionary>> ImageMounter::request(const plist::Dictionary& command) {
  auto sent = co_await connection_.send_plist(command);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await connection_.read_plist();
}

asio::awaitable<Result<plist::Array>> ImageMounter::copy_devices() {
  auto reply = co_await request(image_mounter::copy_devices_request());
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::entries_from_reply(std::move(*reply));
}

// The arguments are held by value in the coroutine frame, so they outlast any suspension of the
// caller's expression that made them.
asio::awaitable<Result<plist::Data>> ImageMounter::query_personalization_manifest(std::string image_type,
                                                                                  plist::Data signature) {
  auto reply = co_await request(image_mounter::manifest_request(image_type, signature));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::manifest_from_reply(std::move(*reply));
}

asio::awaitable<Result<plist::Data>> ImageMounter::query_nonce(std::string personalized_image_type) {
  auto reply = co_await request(image_mounter::nonce_request(personalized_image_type));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::nonce_from_reply(std::move(*reply));
}

asio::awaitable<Result<plist::Dictionary>> ImageMounter::query_personalization_identifiers() {
  auto reply = co_await request(image_mounter::identifiers_request());
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::identifiers_from_reply(std::move(*reply));
}

asio::awaitable<Result<void>> ImageMounter::upload_image_with_progress(std::string image_type,
                                                                       std::span<const std::uint8_t> image,
                                                                       plist::Data signature,
                                                                       RawProgress progress) {
  // The first of two replies in an upload: this one says that the phone is ready for the bytes,
  // and the one read after them says whether it took the image.
  auto ack = co_await request(image_mounter::receive_bytes_request(image_type, image.size(), signature));
  if (!ack) co_return fail(std::move(ack.error()));
  if (auto checked = image_mounter::check_receive_bytes_ack(*ack); !checked) co_return checked;

  logger()->debug("Sending image bytes");
  // The bytes go out without a plist around them. If this fails, the closing reply is not read, so
  // the connection is no longer at a command boundary and should not be used for further commands.
  auto sent = co_await connection_.send_raw_with_progress(image, std::move(progress));
  if (!sent) co_return sent;

  // Read directly instead of through request(), because the image bytes were themselves the
  // message being answered.
  auto done = co_await connection_.read_plist();
  if (!done) co_return fail(std::move(done.error()));
  co_return image_mounter::check_upload_complete(*done);
}

// The signature should be the one the image was uploaded with; mount_personalized passes the same
// manifest to both steps.
asio::awaitable<Result<void>> ImageMounter::mount_image(std::string image_type, plist::Data signature,
                                                        plist::Data trust_cache) {
  auto reply = co_await request(image_mounter::mount_request(image_type, signature, trust_cache));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::check_mount_complete(*reply);
}

asio::awaitable<Result<bool>> ImageMounter::lookup_image(std::string image_type) {
  auto reply = co_await request(image_mounter::lookup_image_request(image_type));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::image_mounted_from_lookup(*reply);
}

// Shares the status check with mount_image, because both send MountImage and differ in the fields
// that go with it.
asio::awaitable<Result<void>> ImageMounter::mount_classic(plist::Data signature) {
  auto reply = co_await request(image_mounter::classic_mount_request(signature));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return image_mounter::check_mount_complete(*reply);
}

}  // namespace tethra
