#include <gtest/gtest.h>

#include "lockdown_test_support.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

using plist::Dictionary;
using test::Bytes;
using test::run;
using K = TethraError::Kind;

// Reads two digits a byte, so 38b0 gives 0x38 and 0xb0. An odd last digit is dropped, and
// std::stoi throws on a pair that holds no number.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(PersonalizedMount, TheImageIsNamedByItsSha384) {
  struct Case {
    std::string name;
    Bytes image;
    Bytes digest;
  };
  const Case cases[] = {
      {"empty",
       {},
       hex("38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b")},
      {"abc", test::bytes_of("abc"),
       hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = image_mounter::image_digest(c.image);
    ASSERT_TRUE(digest) << digest.error().debug();
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(PersonalizedMount, TheBuildManifestMustBeADictionary) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool accepted;
  };
  const std::string dictionary = plist::to_xml(plist::Value(Dictionary{{"BuildIdentities", plist::Array{}}}));
  const std::string array = plist::to_xml(plist::Value(plist::Array{}));
  const Case cases[] = {
      {"XML dictionary", test::bytes_of(dictionary), true},
      // bplist00 of an empty dictionary: one object 0xD0, offset table, trailer.
      {"binary dictionary", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD0, 0x08, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0,
                                  0,   0,   0,   0,   1,   0,   0,   0,   0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
       true},
      {"an array", test::bytes_of(array), false},
      {"not a property list", test::bytes_of("<html>404</html>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = image_mounter::parse_build_manifest(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind(), K::Plist);
    }
  }
}

TEST(PersonalizedMount, AManifestThePhoneHoldsGoesStraightToUploadAndMount) {
  const Bytes image = test::bytes_of("the image");
  const plist::Data manifest{0x4D, 0x41};
  const plist::Data trust_cache{0x01, 0x02};
  auto script = test::script_of(test::frames({{{"ImageSignature", manifest}},
                                                    {{"Status", "ReceiveBytesAck"}},
                                                    {{"Status", "Complete"}},
                                                    {{"Status", "Complete"}}}));
  // No connection to give: a second one would fail the mount.
  test::FakeProvider provider({});
  ImageMounter mounter(Tethra(test::scripted_stream(script), "trovia"));
  std::vector<std::uint64_t> progress;
  const auto result = run(mounter.mount_personalized_with_callback(
      provider, image, trust_cache, test::bytes_of("not even a property list"), 7, {},
      [&](std::uint64_t written, std::uint64_t) { progress.push_back(written); }));
  ASSERT_TRUE(result) << result.error().debug();

  const auto digest = *image_mounter::image_digest(image);
  Bytes expected = test::frame(image_mounter::manifest_request("DeveloperDiskImage", digest));
  test::append(expected,
                  test::frame(image_mounter::receive_bytes_request("Personalized", image.size(), manifest)));
  test::append(expected, image);
  test::append(expected, test::frame(image_mounter::mount_request("Personalized", manifest, trust_cache)));
  EXPECT_EQ(script->written(), expected);
  EXPECT_EQ(progress, std::vector<std::uint64_t>{image.size()});
  EXPECT_TRUE(provider.ports.empty());
}

TEST(PersonalizedMount, WithoutAManifestOnThePhoneAFreshConnectionIsMadeFirst) {
  auto script = test::script_of(test::frame({{"Error", "NotFound"}}));
  test::FakeProvider provider({});
  ImageMounter mounter(Tethra(test::scripted_stream(script), "trovia"));
  test::LogCapture logs;
  const auto result =
      run(mounter.mount_personalized_with_callback(provider, test::bytes_of("image"), {}, {}, 7, {}));
  ASSERT_FALSE(result);
  // The fake has no connection to give, and that failure is the mount's.
  EXPECT_EQ(result.error().kind(), K::Usbmuxd);
  EXPECT_EQ(provider.ports, std::vector<std::uint16_t>{62078});
  EXPECT_TRUE(logs.contains("debug Device didn't contain a manifest: "));
}

}  // namespace
}  // namespace tethra
