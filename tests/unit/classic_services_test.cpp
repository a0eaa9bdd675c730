#include <string>

#include <gtest/gtest.h>

#include "lockdown_test_support.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/simulate_location.hpp"

namespace tethra {
namespace {

using plist::Dictionary;
using test::run;
using K = TethraError::Kind;

// Takes ints so that calls can list plain literals; a value above 255 would be cut to its low
// eight bits.
Bytes raw(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The value is rounded to eight places and then loses its trailing zeros, so 2.294481235 becomes
// 2.29448124. A negative value that rounds to zero also loses its sign: -1e-10 gives "0", not
// "-0".
TEST(SimulateLocation, CoordinatesArePlainDecimalsOfAtMostEightPlaces) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {"whole", 2.0, "2"},
      {"trailing zeros dropped", 48.5, "48.5"},
      {"eight places kept", 48.85837012, "48.85837012"},
      {"ninth place rounded", 2.294481235, "2.29448124"},
      {"negative", -122.4194155, "-122.4194155"},
      {"small never in exponent form", 1e-7, "0.0000001"},
      {"below the last place", 1e-9, "0"},
      {"negative zero", -0.0, "0"},
      {"tiny negative rounds to zero", -1e-10, "0"},
      {"large never in exponent form", 1e20, "100000000000000000000"},
      {"zero", 0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simulate_location::coordinate_text(c.value), c.text);
  }
}

TEST(SimulateLocation, MessagesAreBigEndianKindThenLengthPrefixedTexts) {
  // The first four bytes are the kind, 0 for set, and the next four the length of the latitude
  // text: "48.8583701" has 10 characters. The clear message is its kind, 1, and nothing more.
  Bytes set = raw({0, 0, 0, 0, 0, 0, 0, 10});
  append_text(set, "48.8583701");
  // The length is given explicitly because a view made from the bare literal would end at its
  // first NUL and be empty.
  append_text(set, std::string_view("\0\0\0\x09", 4));
  append_text(set, "2.2944813");
  EXPECT_EQ(simulate_location::set_message(48.8583701, 2.2944813), set);
  EXPECT_EQ(simulate_location::clear_message(), raw({0, 0, 0, 1}));
}

TEST(SimulateLocation, SendsEachMessageAndShutsDown) {
  auto script = test::script_of({});
  SimulateLocation service(Tethra(test::scripted_stream(script), "trovia"));
  ASSERT_TRUE(run(service.set(1.5, -2.25)));
  ASSERT_TRUE(run(service.clear()));
  ASSERT_TRUE(run(service.close()));
  Bytes expected = simulate_location::set_message(1.5, -2.25);
  const Bytes clear = simulate_location::clear_message();
  expected.insert(expected.end(), clear.begin(), clear.end());
  EXPECT_EQ(script->written(), expected);
}

TEST(ClassicImageMounter, LookupImageInBothForms) {
  struct Case {
    const char* name;
    Dictionary reply;
    // Empty means the reply must be refused as an unexpected response, which is different from an
    // image that is not mounted.
    std::optional<bool> mounted;
  };
  // When the signature key is there it decides alone: an empty list means not mounted even beside
  // ImagePresent true. Types are strict, so the integer 1 does not pass for a boolean, and a reply
  // can be read without Status.
  const Case cases[] = {
      {"signature listed", {{"ImageSignature", plist::Array{plist::Data{1, 2}}}, {"Status", "Complete"}}, true},
      {"no signature", {{"ImageSignature", plist::Array{}}, {"Status", "Complete"}}, false},
      {"present", {{"ImagePresent", true}, {"Status", "Complete"}}, true},
      {"absent", {{"ImagePresent", false}, {"Status", "Complete"}}, false},
      {"signature wins over presence", {{"ImageSignature", plist::Array{}}, {"ImagePresent", true}}, false},
      {"signature not an array", {{"ImageSignature", plist::Data{1}}}, std::nullopt},
      {"presence not a boolean", {{"ImagePresent", 1}}, std::nullopt},
      {"neither", {{"Status", "Complete"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mounted = image_mounter::image_mounted_from_lookup(c.reply);
    // Stops the case on a mismatch, so that the branch below never dereferences an empty expected
    // value.
    ASSERT_EQ(mounted.has_value(), c.mounted.has_value());
    if (mounted) {
      EXPECT_EQ(*mounted, *c.mounted);
    } else {
      EXPECT_EQ(mounted.error().kind(), K::UnexpectedResponse);
    }
  }
}

TEST(ClassicImageMounter, RequestsCarryTheirKeysInOrder) {
  const plist::Data signature{0xAA, 0xBB};
  auto script = test::script_of(
      test::frames({{{"ImagePresent", false}}, {{"Status", "Complete"}}}));
  ImageMounter mounter(Tethra(test::scripted_stream(script), "trovia"));
  const auto mounted = run(mounter.lookup_image("Developer"));
  ASSERT_TRUE(mounted) << mounted.error().debug();
  EXPECT_FALSE(*mounted);
  ASSERT_TRUE(run(mounter.mount_classic(signature)));
  const auto requests = test::written_frames(script->written());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(test::frame(requests[0]), test::frame({{"Command", "LookupImage"}, {"ImageType", "Developer"}}));
  EXPECT_EQ(test::frame(requests[1]),
            test::frame({{"Command", "MountImage"},
                            {"ImageType", "Developer"},
                            {"ImageSignature", signature},
                            {"ImagePath", "/private/var/mobile/Media/PublicStaging/staging.dimage"}}));
}

TEST(ClassicImageMounter, RefusalsMapToTheirSentenceKinds) {
  for (const auto& [error, kind] : {std::pair{"DeviceLocked", K::DeviceLocked},
                                    std::pair{"DeveloperModeIsNotEnabled", K::DeveloperModeNotEnabled}}) {
    SCOPED_TRACE(error);
    auto script = test::script_of(test::frame({{"Error", error}}));
    ImageMounter mounter(Tethra(test::scripted_stream(script), "trovia"));
    const auto result = run(mounter.mount_classic(plist::Data{1}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind);
  }
}

TEST(ClassicImageMounter, AnEmptySignatureFileIsNoSignature) {
  // An empty file must give no value rather than an empty signature; any other content is passed
  // on byte for byte.
  EXPECT_FALSE(image_mounter::classic_signature({}));
  const Bytes file{1, 2, 3};
  const auto signature = image_mounter::classic_signature(file);
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, plist::Data(file.begin(), file.end()));
}

}  // namespace
}  // namespace tethra
