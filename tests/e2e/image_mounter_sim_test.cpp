// The simulated phone's image mounter, driven through lockdown by the device library: what it
// records of an upload, which signatures it mounts with, and that what it mounted stays for the
// next connection.
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/tss/tss.hpp"
#include "tethra/usbmuxd/provider.hpp"
#include "tools/testkit/tunnel_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sim_e2e::Json;
using sim_e2e::PhoneSim;

// Drives the simulated phone through the image mounter client (connect, list, upload, mount) and
// compares what the client got back with what the phone recorded. The client work runs in
// coroutines under a 60 second limit that turn the first failed step into a string naming it. The
// first test crosses phone settings with signatures; the second gets its signature from a signing
// server started beside the phone. Order counts: the upload comes before the mount, and the
// phone's events are read after the client has finished.
constexpr const char* udid = "00008110-001C195E3A01801E";

std::string one_phone(const Json& phone) {
  // Defaults first, then `phone` over them, so a case can replace either one and an empty object
  // leaves both as they are.
  Json p = {{"name", "Ada"}, {"developer_tools", false}};
  p.update(phone);
  return Json{{"devices", {{{"udid", udid}, {"device_id", 1}}}}, {"phones", {{udid, p}}}}.dump();
}

tethra::plist::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Outcome {
  std::string failure;  // the first step that failed, with its error
  std::size_t entries_before = 0;
  std::size_t entries_after = 0;
};

// Lists, uploads image with signature, mounts, and lists again on a fresh connection.
Outcome upload_and_mount(const PhoneSim& sim, const tethra::plist::Data& image, const std::string& signature) {
  auto result = tunnel_e2e::run_client<Outcome>(60s, [&](asio::any_io_executor) -> asio::awaitable<Outcome> {
    Outcome out;
    tethra::usbmuxd::UsbmuxdProvider provider(
        tethra::usbmuxd::UsbmuxdAddr{tethra::usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}}, 1, udid, 1,
        "trovia");
    auto mounter = co_await tethra::ImageMounter::connect(provider);
    if (!mounter) co_return Outcome{"connect: " + mounter.error().message()};
    auto before = co_await mounter->copy_devices();
    if (!before) co_return Outcome{"list: " + before.error().message()};
    out.entries_before = before->size();
    // The same signature bytes go into the upload and into the mount; the phone compares the two
    // and records the answer as `signature_matches_upload`.
    auto uploaded = co_await mounter->upload_image_with_progress("Personalized", image, bytes(signature));
    if (!uploaded) co_return Outcome{"upload: " + uploaded.error().message()};
    auto mounted = co_await mounter->mount_image("Personalized", bytes(signature), bytes("trust cache"));
    // A refused mount is the expected end for some cases, so `out` goes back with `entries_before`
    // as counted and `entries_after` still zero.
    if (!mounted) {
      out.failure = "mount: " + mounted.error().message();
      co_return out;
    }
    auto again = co_await tethra::ImageMounter::connect(provider);
    if (!again) co_return Outcome{"connect again: " + again.error().message()};
    auto after = co_await again->copy_devices();
    if (!after) co_return Outcome{"list again: " + after.error().message()};
    out.entries_after = after->size();
    co_return out;
  });
  return result ? *result : Outcome{"timed out"};
}

// The manifest the phone answers for the image of this SHA-384 (hex), or the error.
std::string manifest_for(const PhoneSim& sim, const std::string& sha384) {
  tethra::plist::Data digest;
  // Two hex digits make one byte: "ff0a" gives 255 and 10, and 96 digits give the 48 bytes of a
  // SHA-384. The bound `i + 1` leaves out an odd last digit, and an empty string gives an empty
  // digest.
  for (std::size_t i = 0; i + 1 < sha384.size(); i += 2) {
    digest.push_back(static_cast<std::uint8_t>(std::stoi(sha384.substr(i, 2), nullptr, 16)));
  }
  auto result = tunnel_e2e::run_client<std::string>(60s, [&](asio::any_io_executor) -> asio::awaitable<std::string> {
    tethra::usbmuxd::UsbmuxdProvider provider(
        tethra::usbmuxd::UsbmuxdAddr{tethra::usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}}, 1, udid, 1,
        "trovia");
    auto mounter = co_await tethra::ImageMounter::connect(provider);
    if (!mounter) co_return "connect: " + mounter.error().message();
    auto manifest = co_await mounter->query_personalization_manifest("DeveloperDiskImage", digest);
    // This prefix differs from "connect: " and "timed out", so the caller can tell a query that
    // failed from a phone it never reached.
    if (!manifest) co_return "error: " + manifest.error().message();
    co_return std::string(manifest->begin(), manifest->end());
  });
  return result ? *result : "timed out";
}

TEST(ImageMounterSim, RecordsTheUploadAndMountsOnlyWhatIsSigned) {
  struct Case {
    std::string name;
    Json phone;
    std::string signature;
    bool mounted;
    bool locked;
    std::string manifest_after;  // empty: the phone holds none
  };
  // With checks off the forged signature mounts and becomes the manifest the phone holds; with
  // checks on it is refused and nothing is kept. The locked phone refuses even the right
  // signature, yet still answers with the manifest it was given at the start.
  const Case cases[] = {
      {"the phone's own manifest", {{"personalization_manifest", "bWFuaWZlc3Q="}}, "manifest", true, false, "manifest"},
      {"a signature nobody issued", Json::object(), "forged", false, false, ""},
      {"checks turned off", {{"check_mount", false}}, "forged", true, false, "forged"},
      {"a locked phone",
       {{"personalization_manifest", "bWFuaWZlc3Q="}, {"locked", true}},
       "manifest",
       false,
       true,
       "manifest"},
  };
  // One byte past a 64 KiB chunk: the phone must read exactly ImageSize bytes.
  tethra::plist::Data image(65537);
  // The product wraps at 256: byte 36 is 252 and byte 37 is 3. Neighbouring bytes differ, so bytes
  // out of place change the digest compared below, which a constant fill would hide.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.phone));
    Outcome out = upload_and_mount(sim, image, c.signature);
    EXPECT_EQ(out.entries_before, 0u);
    EXPECT_EQ(out.failure.empty(), c.mounted) << out.failure;
    EXPECT_EQ(out.entries_after, c.mounted ? 1u : 0u);

    auto uploads = sim.events("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["size"], image.size());
    EXPECT_EQ(uploads[0]["received"], image.size());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before `sha384sum` reads it.
    std::ofstream(sim.dir() / "image", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    auto digest = sim_e2e::run_program({"/usr/bin/sha384sum", (sim.dir() / "image").string()}, {});
    // The program prints 96 hex digits and then the file name, so the first 96 characters are the
    // digest.
    EXPECT_EQ(uploads[0]["sha384"], digest.out.substr(0, 96));

    // A phone that mounted the image holds its manifest from then on.
    std::string manifest = manifest_for(sim, uploads[0]["sha384"]);
    if (c.manifest_after.empty()) {
      EXPECT_TRUE(manifest.starts_with("error: ")) << manifest;
    } else {
      EXPECT_EQ(manifest, c.manifest_after);
    }

    auto mounts = sim.events("mount");
    // The locked phone leaves no mount record, while a mount refused for its signature leaves one
    // with `mounted` false.
    ASSERT_EQ(mounts.size(), c.locked ? 0u : 1u);
    if (!c.locked) {
      EXPECT_EQ(mounts[0]["mounted"], c.mounted);
      EXPECT_EQ(mounts[0]["checks"]["signature_matches_upload"], true);
      // With checks turned off the phone still records the forged signature as unknown, and mounts
      // it all the same.
      EXPECT_EQ(mounts[0]["checks"]["signature_known"], c.signature == "manifest");
    }
  }
}

// The whole way a host signs an image: the phone's identifiers and nonce, the real build
// manifest, a ticket from the signing server beside the phone, then the upload and the mount.
TEST(ImageMounterSim, MountsWithATicketFromTheSigningServer) {
  PhoneSim sim(one_phone(Json::object()), {.servers = true});
  const tethra::tss::TssServer signing_server{sim.servers()["tss_url"].get<std::string>(), {}};
  std::ifstream in(sim_e2e::developer_fixtures() / "BuildManifest.plist", std::ios::binary);
  const tethra::plist::Data manifest_bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = tethra::plist::parse(manifest_bytes);
  ASSERT_TRUE(parsed);
  const auto* build_manifest = parsed->as<tethra::plist::Dictionary>();
  ASSERT_NE(build_manifest, nullptr);
  const tethra::plist::Data image(4096, 0x5a);

  auto result = tunnel_e2e::run_client<std::string>(60s, [&](asio::any_io_executor) -> asio::awaitable<std::string> {
    tethra::usbmuxd::UsbmuxdProvider provider(
        tethra::usbmuxd::UsbmuxdAddr{tethra::usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}}, 1, udid, 1,
        "trovia");
    auto mounter = co_await tethra::ImageMounter::connect(provider);
    if (!mounter) co_return "connect: " + mounter.error().message();
    auto ticket = co_await tethra::get_manifest_from_tss(*mounter, *build_manifest, 0x001C195E3A01801E, signing_server);
    if (!ticket) co_return "ticket: " + ticket.error().message();
    auto uploaded = co_await mounter->upload_image_with_progress("Personalized", image, *ticket);
    if (!uploaded) co_return "upload: " + uploaded.error().message();
    auto mounted = co_await mounter->mount_image("Personalized", *ticket, bytes("trust cache"));
    if (!mounted) co_return "mount: " + mounted.error().message();
    co_return "";
  });
  EXPECT_EQ(result.value_or("timed out"), "");
  auto tss = sim.requests("tss");
  ASSERT_EQ(tss.size(), 1u);
  EXPECT_EQ(tss[0]["problems"], Json::array());
  EXPECT_EQ(tss[0]["ticket"], true);
  auto mounts = sim.events("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["mounted"], true);
  EXPECT_EQ(mounts[0]["checks"]["signature_known"], true);
  // The phone was handed some other trust cache than the one served.
  EXPECT_EQ(mounts[0]["checks"]["trust_cache_matches"], false);
}

}  // namespace
