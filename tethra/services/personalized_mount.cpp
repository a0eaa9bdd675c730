#include <openssl/evp.h>

#include <utility>

#include "tethra/base/log.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/rsd.hpp"
#include "tethra/tss/tss.hpp"

namespace tethra {
namespace {

// Two names for different commands: uploads and mounts use "Personalized", while the manifest and
// nonce queries use "DeveloperDiskImage".
constexpr std::string_view personalized = "Personalized";
constexpr std::string_view developer_disk_image = "DeveloperDiskImage";

constexpr auto& logger = log::module<"tethra::services::mobile_image_mounter">;

}  // namespace

namespace image_mounter {

Result<plist::Data> image_digest(std::span<const std::uint8_t> image) {
  // SHA-384 gives 384 / 8 = 48 bytes, so the buffer fits exactly; the length check below confirms
  // that all of it was filled.
  plist::Data digest(48);
  unsigned int length = 0;
  if (EVP_Digest(image.data(), image.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1 ||
      length != digest.size()) {
    return fail(TethraError::internal_error("SHA-384 of the image failed"));
  }
  return digest;
}

Result<plist::Dictionary> parse_build_manifest(std::span<const std::uint8_t> bytes) {
  auto value = plist::parse(bytes);
  if (!value) return fail(TethraError::plist(value.error().reason));
  auto* dictionary = value->as<plist::Dictionary>();
  if (!dictionary) return fail(TethraError::plist("build manifest is not a dictionary"));
  return std::move(*dictionary);
}

}  // namespace image_mounter

asio::awaitable<Result<void>> ImageMounter::mount_personalized(Reconnect reconnect, std::span<const std::uint8_t> image,
                                                               plist::Data trust_cache,
                                                               std::span<const std::uint8_t> build_manifest,
                                                               std::uint64_t unique_chip_id, tss::TssServer tss,
                                                               RawProgress progress) {
  auto digest = image_mounter::image_digest(image);
  if (!digest) co_return fail(std::move(digest.error()));

  auto manifest = co_await query_personalization_manifest(std::string(developer_disk_image), std::move(*digest));
  if (!manifest) {
    logger()->debug("Device didn't contain a manifest: {}, fetching from TSS", manifest.error().message());
    auto fresh = co_await reconnect();
    if (!fresh) co_return fail(std::move(fresh.error()));
    *this = std::move(*fresh);
    auto parsed = image_mounter::parse_build_manifest(build_manifest);
    if (!parsed) co_return fail(std::move(parsed.error()));
    manifest = co_await get_manifest_from_tss(*this, *parsed, unique_chip_id, std::move(tss));
    if (!manifest) co_return fail(std::move(manifest.error()));
  }

  logger()->debug("Uploading image");
  auto uploaded = co_await upload_image_with_progress(std::string(personalized), image, *manifest, std::move(progress));
  if (!uploaded) co_return uploaded;
  logger()->debug("Mounting image");
  co_return co_await mount_image(std::string(personalized), std::move(*manifest), std::move(trust_cache));
}

asio::awaitable<Result<void>> ImageMounter::mount_personalized_with_callback(
    TethraProvider& provider, std::span<const std::uint8_t> image, plist::Data trust_cache,
    std::span<const std::uint8_t> build_manifest, std::uint64_t unique_chip_id, tss::TssServer tss,
    RawProgress progress) {
  Reconnect reconnect = [&provider] { return ImageMounter::connect(provider); };
  co_return co_await mount_personalized(std::move(reconnect), image, std::move(trust_cache), build_manifest,
                                        unique_chip_id, std::move(tss), std::move(progress));
}

asio::awaitable<Result<void>> ImageMounter::mount_personalized_with_callback_rsd(
    const RsdHandshake& rsd, TunnelHandle tunnel, std::span<const std::uint8_t> image, plist::Data trust_cache,
    std::span<const std::uint8_t> build_manifest, std::uint64_t unique_chip_id, tss::TssServer tss,
    RawProgress progress) {
  Reconnect reconnect = [&rsd, tunnel] { return ImageMounter::connect_rsd(rsd, tunnel); };
  co_return co_await mount_personalized(std::move(reconnect), image, std::move(trust_cache), build_manifest,
                                        unique_chip_id, std::move(tss), std::move(progress));
}

asio::awaitable<Result<plist::Data>> get_manifest_from_tss(ImageMounter& mounter,
                                                           const plist::Dictionary& build_manifest,
                                                           std::uint64_t unique_chip_id, tss::TssServer tss) {
  auto request = tss::TSSRequest::create();
  if (!request) co_return fail(std::move(request.error()));

  auto identifiers = co_await mounter.query_personalization_identifiers();
  if (!identifiers) co_return fail(std::move(identifiers.error()));
  auto ids = tss::board_and_chip(*identifiers);
  if (!ids) co_return fail(std::move(ids.error()));

  auto nonce = co_await mounter.query_nonce("DeveloperDiskImage");
  if (!nonce) co_return fail(std::move(nonce.error()));

  auto made = tss::personalize(*request, *identifiers, *ids, std::move(*nonce), unique_chip_id, build_manifest);
  if (!made) co_return fail(std::move(made.error()));

  auto answer = co_await request->send(std::move(tss));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return tss::ticket_from_answer(*answer);
}

}  // namespace tethra
