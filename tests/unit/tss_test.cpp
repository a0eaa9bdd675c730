/*
 * Follows a personalization request from its parts to the ticket: reading board and chip numbers,
 * choosing the build identity, applying its rules to the manifest items, filling and serializing
 * the request, and taking the server's answer apart. Most tests are tables of named cases run in a
 * loop, where a case holds either an expected value or an expected failure. The last tests join
 * the steps, with a scripted phone stream and a one-request HTTP server on the loopback sharing an
 * io_context. Dictionaries list their keys in the order they were added, and the key lists and the
 * wire text depend on that.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "asio_as_tuple.hpp"
#include "lockdown_test_support.hpp"
#include "plist_test_support.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/tss/tss.hpp"
#include "log_capture.hpp"

namespace tethra::tss {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;
using K = TethraError::Kind;

// Lies above the signed 64-bit range, so a value that passes through a signed integer on its way
// would come out changed.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// The fields of a failure that a test pins down: the variant, and for UnexpectedResponse its text.
void expect_failure(const TethraError& error, K kind, const std::string& text = "") {
  EXPECT_EQ(error.kind(), kind) << error.debug();
  // For the other kinds a text given by the caller is ignored, so a case that expects Plist or
  // BadBuildManifest pins the kind alone.
  if (kind == K::UnexpectedResponse) {
    EXPECT_EQ(error.text(), text);
  }
}

// Read once: the real manifest is large enough for its parse to show in every test that uses it.
const Dictionary& real_build_manifest() {
  // The lambda runs on the first call only; later calls return the same dictionary, which is const
  // because the tests share it.
  static const Dictionary manifest = [] {
    const auto bytes =
        plist::testing::read_file(std::string(TROVIA_TEST_DATA_DIR) + "/developer-disk-image/BuildManifest.plist");
    auto value = plist::parse(bytes);
    const Dictionary* dictionary = value ? value->as<Dictionary>() : nullptr;
    // A file that can't be read as a dictionary gives an empty one. The tests using it then stop
    // at their first ASSERT on the manifest instead of following null pointers. The copy is needed
    // because the pointer leads into `value`, which ends with the lambda.
    return dictionary ? *dictionary : Dictionary{};
  }();
  return manifest;
}

// Comparing this list with an expected one checks three things at once: that no key is absent,
// that none is extra, and that the order is right.
std::vector<std::string> keys_of(const Dictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary) keys.push_back(key);
  return keys;
}

TEST(TssIdentifier, ReadsIntegersAndHexadecimalText) {
  struct Case {
    std::string name;
    Value value;
    // Empty when the value can't be an identifier; the reader reports this by an empty optional
    // and not by an error.
    std::optional<std::uint64_t> expected;
  };
  // Text is read as hexadecimal in a fixed order: leading "0x" prefixes are dropped, then one plus
  // sign is allowed, then only digits may follow. So "0x0x0C" and "0x+C" both give 12, while
  // "+0xC" stops at the x and gives nothing. The limit is on the value and not on the length:
  // sixteen F digits just fit 64 bits, a 1 with sixteen zeros does not, and leading zeros cost
  // nothing.
  const Case cases[] = {
      {"integer", 12, 12},
      {"largest unsigned integer", max_u64, max_u64},
      {"negative integer", -1, std::nullopt},
      {"prefixed, upper case", "0x0C", 12},
      {"bare digit", "C", 12},
      {"lower case", "0x8c", 0x8C},
      {"prefix repeated", "0x0x0C", 12},
      {"plus sign", "+C", 12},
      {"plus sign after the prefix", "0x+C", 12},
      {"plus sign before the prefix", "+0xC", std::nullopt},
      {"two plus signs", "++C", std::nullopt},
      {"upper-case prefix", "0X0C", std::nullopt},
      {"prefix alone", "0x", std::nullopt},
      {"plus sign alone", "0x+", std::nullopt},
      {"empty", "", std::nullopt},
      {"decimal looking text reads as hexadecimal", "10", 16},
      {"sixteen digits", "FFFFFFFFFFFFFFFF", max_u64},
      {"leading zeros do not overflow", "00000000000000000000001", 1},
      {"seventeen significant digits", "10000000000000000", std::nullopt},
      {"minus sign", "-1", std::nullopt},
      {"space", " C", std::nullopt},
      {"not a digit", "0xG", std::nullopt},
      {"real", 12.0, std::nullopt},
      {"boolean", true, std::nullopt},
      {"data", Data{12}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_identifier(c.value), c.expected);
  }
}

TEST(TssBuildIdentity, TheFirstIdentityOfTheBoardAndChipWins) {
  // "Name" plays no part in the choice. It only labels an identity, so that the test can tell
  // which of two equal ones was taken. Board and chip are Values because manifests may hold them
  // as text or as integers.
  const auto identity = [](Value board, Value chip, std::string name) {
    return Dictionary{{"ApBoardID", std::move(board)}, {"ApChipID", std::move(chip)}, {"Name", std::move(name)}};
  };
  struct Case {
    std::string name;
    Dictionary manifest;
    std::optional<std::string> chosen;  // the "Name" of the chosen identity; none: BadBuildManifest
  };
  // The search is for board 12 and chip 0x8010, so the text "0x0C", the text "C" and the integer
  // 12 must all match the board. Both numbers have to fit: the right board with chip 0x8011 is no
  // match, nor is the right chip with board 0x0D. An identity that lacks a number, or holds a
  // negative one, is passed over like any other mismatch.
  const Case cases[] = {
      {"hexadecimal text matches integers",
       {{"BuildIdentities", Array{identity("0x08", "0x8010", "other"), identity("0x0C", "0x8010", "ours")}}},
       "ours"},
      {"bare hexadecimal digits", {{"BuildIdentities", Array{identity("C", "8010", "ours")}}}, "ours"},
      {"integers", {{"BuildIdentities", Array{identity(12, 0x8010, "ours")}}}, "ours"},
      {"first of two equal identities",
       {{"BuildIdentities", Array{identity("0x0C", "0x8010", "first"), identity(12, 0x8010, "second")}}},
       "first"},
      {"entries that are no dictionary are passed over",
       {{"BuildIdentities", Array{"0x0C", Array{}, identity("0x0C", "0x8010", "ours")}}},
       "ours"},
      {"board alone", {{"BuildIdentities", Array{identity("0x0C", "0x8011", "x")}}}, std::nullopt},
      {"chip alone", {{"BuildIdentities", Array{identity("0x0D", "0x8010", "x")}}}, std::nullopt},
      {"negative board", {{"BuildIdentities", Array{identity(-1, "0x8010", "x")}}}, std::nullopt},
      {"no chip", {{"BuildIdentities", Array{Dictionary{{"ApBoardID", "0x0C"}, {"Name", "x"}}}}}, std::nullopt},
      {"no identities", {{"BuildIdentities", Array{}}}, std::nullopt},
      {"identities not an array", {{"BuildIdentities", Dictionary{}}}, std::nullopt},
      {"no identities key", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = select_build_identity(c.manifest, 12, 0x8010);
    if (!c.chosen) {
      // ASSERT leaves the whole test, so later cases don't run after a failure here. It has to
      // come first because error() may be called only when there is no value.
      ASSERT_FALSE(chosen);
      expect_failure(chosen.error(), K::BadBuildManifest);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().debug();
    ASSERT_NE(chosen->get_string("Name"), nullptr);
    EXPECT_EQ(*chosen->get_string("Name"), *c.chosen);
  }
}

TEST(TssBuildIdentity, FindsThePhonesIdentityInARealManifest) {
  const Dictionary& manifest = real_build_manifest();
  ASSERT_NE(manifest.get_array("BuildIdentities"), nullptr);
  // The cases below name entries of this very file, so replacing the test data means going through
  // this count and the table again.
  ASSERT_EQ(manifest.get_array("BuildIdentities")->size(), 141u);
  struct Case {
    std::string name;
    std::uint64_t board;
    std::uint64_t chip;
    std::optional<std::string> device_class;
  };
  // The first two cases share board 0x0C and differ only in the chip, which shows that a search by
  // board alone would return the wrong device.
  const Case cases[] = {
      {"first identity", 0x0C, 0x8010, "d101ap"},
      {"same board, another chip", 0x0C, 0x8015, "d211ap"},
      {"board with two hexadecimal digits", 0x90, 0xFE01, "vresearch101ap"},
      {"last identity with identifiers", 0x16, 0x8150, "v159ap"},
      {"no such board", 0x0D, 0x8010, std::nullopt},
      // The cryptex identity has no board or chip of its own: its chip is under another key.
      {"cryptex chip", 0x00, 0xFF10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = select_build_identity(manifest, c.board, c.chip);
    if (!c.device_class) {
      ASSERT_FALSE(identity);
      expect_failure(identity.error(), K::BadBuildManifest);
      continue;
    }
    ASSERT_TRUE(identity) << identity.error().debug();
    // Neither pointer is checked: the test relies on each identity chosen here having an Info
    // dictionary with a DeviceClass in the test data.
    EXPECT_EQ(*identity->get_dictionary("Info")->get_string("DeviceClass"), *c.device_class);
  }
}

TEST(TssRules, ApplyWhenEveryConditionHolds) {
  const Dictionary parameters = personalization_parameters();
  const auto rule = [](Value conditions, Value actions) {
    return Value(Dictionary{{"Actions", std::move(actions)}, {"Conditions", std::move(conditions)}});
  };
  // 255 is the value that means "leave this key as it is". A rule with these actions therefore
  // adds X and must not touch Y.
  const Dictionary set_x_keep_y{{"X", true}, {"Y", 255}};
  // Y starts with a text of its own, so leaving it alone, replacing it and removing it give three
  // different results.
  const Dictionary item{{"Digest", Data{1}}, {"Trusted", true}, {"Y", "before"}};
  struct Case {
    std::string name;
    Array rules;
    Dictionary expected;
  };
  // A rule applies only if all its conditions equal the phone's parameters, type included: the
  // integer 1 does not match true, and an unknown key voids the rule. An empty set of conditions
  // holds. Rules run in order on the same item, so when two set X to 1 and then to 2, the item
  // ends with 2. In the last case five rules of the wrong shape come first and only the sixth sets
  // Z, which shows that a bad rule does not end the loop.
  const Case cases[] = {
      {"no rules", {}, item},
      {"condition holds: X set, 255 leaves Y",
       {rule(Dictionary{{"ApRawProductionMode", true}}, set_x_keep_y)},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", "before"}, {"X", true}}},
      {"condition fails", {rule(Dictionary{{"ApRawProductionMode", false}}, set_x_keep_y)}, item},
      {"each alias of the parameters",
       {rule(Dictionary{{"ApCurrentProductionMode", true}}, Dictionary{{"A", 1}}),
        rule(Dictionary{{"ApRawSecurityMode", true}}, Dictionary{{"B", 2}}),
        rule(Dictionary{{"ApRequiresImage4", true}}, Dictionary{{"C", 3}})},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", "before"}, {"A", 1}, {"B", 2}, {"C", 3}}},
      {"an unknown condition key voids the rule even after holding ones",
       {rule(Dictionary{{"ApRawProductionMode", true}, {"ApSomethingNew", true}}, set_x_keep_y)},
       item},
      {"a parameter the phone does not state",
       {rule(Dictionary{{"ApRawProductionMode", true}, {"ApDemotionPolicyOverride", "Demote"}}, set_x_keep_y)},
       item},
      {"ApInRomDFU is never stated", {rule(Dictionary{{"ApInRomDFU", true}}, set_x_keep_y)}, item},
      {"a condition of another type", {rule(Dictionary{{"ApRawProductionMode", 1}}, set_x_keep_y)}, item},
      {"no conditions at all hold",
       {rule(Dictionary{}, Dictionary{{"Y", false}})},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", false}}},
      {"an action replaces a value in place",
       {rule(Dictionary{}, Dictionary{{"Digest", Data{2}}, {"Trusted", Dictionary{{"deep", Array{1}}}}})},
       {{"Digest", Data{2}}, {"Trusted", Dictionary{{"deep", Array{1}}}}, {"Y", "before"}}},
      {"255 as an unsigned integer leaves the key too",
       {rule(Dictionary{}, Dictionary{{"Y", std::uint64_t{255}}})},
       item},
      {"254 is a value like any other",
       {rule(Dictionary{}, Dictionary{{"Y", 254}})},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", 254}}},
      {"the later rule wins",
       {rule(Dictionary{}, Dictionary{{"X", 1}}), rule(Dictionary{{"ApRawSecurityMode", true}}, Dictionary{{"X", 2}})},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", "before"}, {"X", 2}}},
      {"rules of the wrong shape are passed over",
       {"rule", rule(Array{}, set_x_keep_y), Dictionary{{"Actions", set_x_keep_y}},
        rule(Dictionary{{"ApRawProductionMode", true}}, "actions"), Dictionary{{"Conditions", Dictionary{}}},
        rule(Dictionary{}, Dictionary{{"Z", true}})},
       {{"Digest", Data{1}}, {"Trusted", true}, {"Y", "before"}, {"Z", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules change the item in place, so each case needs its own copy; otherwise the X of one
    // case would leak into the next.
    Dictionary changed = item;
    apply_restore_request_rules(changed, parameters, c.rules);
    EXPECT_EQ(changed, c.expected);
  }
}

TEST(TssRules, TheRulesComeFromTheTrustCacheItem) {
  const Array rules{Dictionary{{"Conditions", Dictionary{}}, {"Actions", Dictionary{{"X", true}}}}};
  // Wraps the given value in the one path the rules are read from: Manifest, LoadableTrustCache,
  // Info. A case can thus break the last link by passing something that is no dictionary.
  const auto with_info = [](Value info) {
    return Dictionary{{"Manifest", Dictionary{{"LoadableTrustCache", Dictionary{{"Info", std::move(info)}}}}}};
  };
  struct Case {
    std::string name;
    Dictionary identity;
    // A break anywhere on the path gives an empty list and not a failure, so an identity without
    // rules leaves its items unchanged.
    Array expected;
  };
  const Case cases[] = {
      {"present", with_info(Dictionary{{"RestoreRequestRules", rules}}), rules},
      {"rules not an array", with_info(Dictionary{{"RestoreRequestRules", Dictionary{}}}), {}},
      {"info not a dictionary", with_info(Array{rules}), {}},
      {"only under another item",
       {{"Manifest",
         Dictionary{{"PersonalizedDMG", Dictionary{{"Info", Dictionary{{"RestoreRequestRules", rules}}}}}}}},
       {}},
      {"no manifest", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_request_rules(c.identity), c.expected);
  }
}

TEST(TssRules, SayWhyARuleWasPassedOver) {
  struct Case {
    std::string name;
    Value rule;
    std::string line;
  };
  const Case cases[] = {
      {"not a dictionary", "rule", "warning Rule wasn't a dictionary"},
      {"no conditions", Dictionary{{"Actions", Dictionary{}}},
       "warning Conditions doesn't exist or wasn't a dictionary!"},
      {"no actions", Dictionary{{"Conditions", Dictionary{}}}, "warning Actions doesn't exist or wasn't a dictionary!"},
      {"unknown condition", Dictionary{{"Conditions", Dictionary{{"ApSomethingNew", true}}}, {"Actions", Dictionary{}}},
       "warning Unhandled key ApSomethingNew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the call, so that it holds the lines of this one rule
    // only.
    test::LogCapture capture;
    Dictionary item;
    apply_restore_request_rules(item, personalization_parameters(), Array{c.rule});
    // The whole list is compared, so a second line for the same rule would fail too. The level is
    // the first word of a line.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
  }
}

TEST(TssRequest, ManifestItemsThatAreTrustedAndDescribed) {
  const Dictionary info{{"Path", "x"}};
  const Array rules{
      Dictionary{{"Conditions", Dictionary{{"ApRequiresImage4", true}}}, {"Actions", Dictionary{{"EPRO", true}}}}};
  // The item names say what is wrong with each one. Trusted must be the boolean true: false, no
  // entry at all and the text "true" each keep the item out. The first two items pass and differ
  // only in having a digest.
  const Dictionary identity{
      {"Manifest",
       Dictionary{
           {"WithDigest", Dictionary{{"Digest", Data{1, 2}}, {"Info", info}, {"Trusted", true}, {"Name", "n"}}},
           {"NoDigest", Dictionary{{"Info", info}, {"Trusted", true}}},
           {"Untrusted", Dictionary{{"Digest", Data{3}}, {"Info", info}, {"Trusted", false}}},
           {"TrustUnsaid", Dictionary{{"Digest", Data{3}}, {"Info", info}}},
           {"TrustAsText", Dictionary{{"Info", info}, {"Trusted", "true"}}},
           {"NoInfo", Dictionary{{"Digest", Data{3}}, {"Trusted", true}}},
           {"InfoNotADictionary", Dictionary{{"Info", "x"}, {"Trusted", true}}},
           {"NotADictionary", Array{}},
       }}};
  TSSRequest request("U");
  test::LogCapture capture;
  ASSERT_TRUE(request.populate_from_manifest(identity, personalization_parameters(), rules));
  // Items are passed over with a debug line and don't fail the request. The lines come in the
  // manifest's order, and the two accepted items write none.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "debug Manifest item Untrusted isn't trusted", "debug Manifest item TrustUnsaid isn't trusted",
                "debug Manifest item TrustAsText isn't trusted", "debug Manifest item NoInfo didn't contain Info",
                "debug Manifest item InfoNotADictionary didn't contain Info",
                "debug Manifest item NotADictionary wasn't a dictionary"}));
  // The accepted items arrive without their Info, with the remaining entries kept and with EPRO
  // added by the rule. An item that had no digest gets an empty one, so the server sees a Digest
  // for each item.
  const Dictionary expected{
      {"@HostPlatformInfo", "mac"},
      {"@VersionInfo", "libauthinstall-1033.0.2"},
      {"@UUID", "U"},
      {"WithDigest", Dictionary{{"Digest", Data{1, 2}}, {"Trusted", true}, {"Name", "n"}, {"EPRO", true}}},
      {"NoDigest", Dictionary{{"Trusted", true}, {"EPRO", true}, {"Digest", Data{}}}},
  };
  EXPECT_EQ(request.dictionary(), expected);
}

TEST(TssRequest, AnIdentityWithoutAManifestIsABadBuildManifest) {
  // The key may be absent or hold the wrong type. Unlike a single bad item, this leaves nothing to
  // fill the request from, so it is a failure and not just a log line.
  for (const Dictionary& identity : {Dictionary{}, Dictionary{{"Manifest", Array{}}}}) {
    TSSRequest request("U");
    const auto populated = request.populate_from_manifest(identity, personalization_parameters(), {});
    ASSERT_FALSE(populated);
    expect_failure(populated.error(), K::BadBuildManifest);
  }
}

TEST(TssRequest, CopiesOnlyTheApCommaIdentifiers) {
  TSSRequest request("U");
  // The prefix to match is "Ap," with its comma and in this case. "Ap,", which is the prefix and
  // nothing more, is copied, while "Ap", "ApX" and "ap,lower" are not. BoardId is left out as
  // well; the request carries the board under another key.
  request.add_ap_personalization_identifiers({{"BoardId", 8},
                                              {"Ap,ProductType", "iPhone14,2"},
                                              {"Ap", 1},
                                              {"ApX", 1},
                                              {"ap,lower", 1},
                                              {"Ap,", true},
                                              {"Ap,Nonce", Data{9}},
                                              {"Ap,Big", max_u64},
                                              {"Ap,Negative", -5}});
  // The three keys with an at sign are there from construction, so copied identifiers follow them,
  // in the order the phone listed them.
  EXPECT_EQ(keys_of(request.dictionary()),
            (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType", "Ap,", "Ap,Nonce",
                                      "Ap,Big", "Ap,Negative"}));
  // Copied values keep their type and sign: the largest unsigned number, a negative one and raw
  // data have to come through unchanged.
  EXPECT_EQ(*request.dictionary().get("Ap,Big"), Value(max_u64));
  EXPECT_EQ(*request.dictionary().get("Ap,Negative"), Value(-5));
  EXPECT_EQ(*request.dictionary().get("Ap,Nonce"), Value(Data{9}));
}

TEST(TssRequest, EachRequestHasItsOwnUpperCaseUuid) {
  // create() makes up its own UUID and can fail, unlike the constructor the other tests use to set
  // a known text.
  auto first = TSSRequest::create();
  auto second = TSSRequest::create();
  ASSERT_TRUE(first && second);
  const std::string* uuid = first->dictionary().get_string("@UUID");
  ASSERT_NE(uuid, nullptr);
  ASSERT_EQ(uuid->size(), 36u);
  for (std::size_t i = 0; i < uuid->size(); ++i) {
    SCOPED_TRACE(i);
    const char c = (*uuid)[i];
    // A UUID is written as groups of 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18
    // and 23 and makes 36 characters in all.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
  }
  // Index 14 is the first digit after the second hyphen, where a UUID states its version.
  EXPECT_EQ((*uuid)[14], '4');  // version 4
  EXPECT_NE(*uuid, *second->dictionary().get_string("@UUID"));
  EXPECT_EQ(keys_of(first->dictionary()), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID"}));
}

TEST(TssRequest, BoardAndChipMustBeUnsignedIntegers) {
  struct Case {
    std::string name;
    Dictionary identifiers;
    std::string error;  // empty: accepted as board 8, chip max
  };
  // There are two ways to fail. A key that is absent or holds no integer counts as missing, even
  // when its text looks like a number; an integer below zero is reported as not unsigned. The key
  // names are matched exactly, so "BoardID" does not stand in for "BoardId".
  const Case cases[] = {
      {"both", {{"BoardId", 8}, {"ChipID", max_u64}}, ""},
      {"no board", {{"ChipID", 1}}, "missing BoardId in personalization identifiers"},
      {"board as text", {{"BoardId", "8"}, {"ChipID", 1}}, "missing BoardId in personalization identifiers"},
      {"negative board", {{"BoardId", -8}, {"ChipID", 1}}, "BoardId is not an unsigned integer"},
      {"no chip", {{"BoardId", 8}}, "missing ChipID in personalization identifiers"},
      {"chip as data", {{"BoardId", 8}, {"ChipID", Data{1}}}, "missing ChipID in personalization identifiers"},
      {"negative chip", {{"BoardId", 8}, {"ChipID", -1}}, "ChipID is not an unsigned integer"},
      {"key spelled another way", {{"BoardID", 8}, {"ChipID", 1}}, "missing BoardId in personalization identifiers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = board_and_chip(c.identifiers);
    if (!c.error.empty()) {
      ASSERT_FALSE(ids);
      expect_failure(ids.error(), K::UnexpectedResponse, c.error);
      continue;
    }
    ASSERT_TRUE(ids) << ids.error().debug();
    EXPECT_EQ(ids->board, 8u);
    EXPECT_EQ(ids->chip, max_u64);
  }
}

// One identity for board 12 and chip 0x8010, with one trusted item and one rule that applies.
Dictionary small_build_manifest() {
  // The rule's condition matches what the phone states, so a request made from this manifest must
  // carry EPRO in its LoadableTrustCache. The Info that holds the rule must not appear there.
  return {
      {"BuildIdentities",
       Array{Dictionary{
           {"ApBoardID", "0x0C"},
           {"ApChipID", "0x8010"},
           {"Manifest",
            Dictionary{{"LoadableTrustCache",
                        Dictionary{{"Digest", Data{0xAB}},
                                   {"Info", Dictionary{{"RestoreRequestRules",
                                                        Array{Dictionary{
                                                            {"Actions", Dictionary{{"EPRO", true}}},
                                                            {"Conditions", Dictionary{{"ApRequiresImage4", true}}}}}}}},
                                   {"Trusted", true}}}}}}}}};
}

// The whole request as it goes on the wire: every key in order, with its property-list type.
TEST(TssRequest, TheWholeRequestOnTheWire) {
  // BoardId and ChipID stand between two "Ap," keys on purpose of the check: they must not be
  // copied, and their values come out further down as ApBoardID and ApChipID.
  const Dictionary identifiers{
      {"Ap,ProductType", "iPhone1,1"}, {"BoardId", 12}, {"ChipID", 0x8010}, {"Ap,Timestamp", 7}};
  const Dictionary manifest = small_build_manifest();
  const auto ids = board_and_chip(identifiers);
  ASSERT_TRUE(ids);
  TSSRequest request("00000000-0000-4000-8000-000000000000");
  // The chip's unique number is above the signed range: 0xFFFFFFFFFFFFFFF0 has to be written as
  // 18446744073709551600 and not as -16.
  ASSERT_TRUE(personalize(request, identifiers, *ids, Data{1, 2, 3}, 0xFFFFFFFFFFFFFFF0, manifest));
  const auto body = request.body();
  ASSERT_TRUE(body) << body.error().debug();
  // Values can be traced by hand: chip 0x8010 is 32784, the nonce bytes 1, 2, 3 are AQID in
  // base64, and the digest byte 0xAB is qw==. SepNonce is twenty zero bytes, hence 27 times A and
  // one padding sign. Since this is one text comparison, a change in key order, indentation or
  // line ends fails it too.
  EXPECT_EQ(
      *body,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>@HostPlatformInfo</key>\n"
      "\t<string>mac</string>\n"
      "\t<key>@VersionInfo</key>\n"
      "\t<string>libauthinstall-1033.0.2</string>\n"
      "\t<key>@UUID</key>\n"
      "\t<string>00000000-0000-4000-8000-000000000000</string>\n"
      "\t<key>Ap,ProductType</key>\n"
      "\t<string>iPhone1,1</string>\n"
      "\t<key>Ap,Timestamp</key>\n"
      "\t<integer>7</integer>\n"
      "\t<key>@ApImg4Ticket</key>\n"
      "\t<true/>\n"
      "\t<key>@BBTicket</key>\n"
      "\t<true/>\n"
      "\t<key>ApBoardID</key>\n"
      "\t<integer>12</integer>\n"
      "\t<key>ApChipID</key>\n"
      "\t<integer>32784</integer>\n"
      "\t<key>ApECID</key>\n"
      "\t<integer>18446744073709551600</integer>\n"
      "\t<key>ApProductionMode</key>\n"
      "\t<true/>\n"
      "\t<key>ApSecurityDomain</key>\n"
      "\t<integer>1</integer>\n"
      "\t<key>ApSecurityMode</key>\n"
      "\t<true/>\n"
      "\t<key>UID_MODE</key>\n"
      "\t<false/>\n"
      "\t<key>ApNonce</key>\n"
      "\t<data>\n"
      "\tAQID\n"
      "\t</data>\n"
      "\t<key>SepNonce</key>\n"
      "\t<data>\n"
      "\tAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "\t</data>\n"
      "\t<key>LoadableTrustCache</key>\n"
      "\t<dict>\n"
      "\t\t<key>Digest</key>\n"
      "\t\t<data>\n"
      "\t\tqw==\n"
      "\t\t</data>\n"
      "\t\t<key>Trusted</key>\n"
      "\t\t<true/>\n"
      "\t\t<key>EPRO</key>\n"
      "\t\t<true/>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n");
}

TEST(TssRequest, AManifestWithoutThePhonesIdentity) {
  const Dictionary identifiers{{"BoardId", 12}, {"ChipID", 0x8010}};
  TSSRequest request("U");
  // The only identity has the right board but no chip, so the choice fails and personalize has to
  // hand that failure on.
  const auto made = personalize(request, identifiers, {12, 0x8010}, Data{1}, 1,
                                Dictionary{{"BuildIdentities", Array{Dictionary{{"ApBoardID", "0x0C"}}}}});
  ASSERT_FALSE(made);
  expect_failure(made.error(), K::BadBuildManifest);
}

TEST(TssRequest, TheWholeRequestFromARealManifest) {
  const Dictionary& manifest = real_build_manifest();
  // UniqueChipID is 1 here while the call below passes 0x1122334455667788, so the ApECID check
  // shows that the number comes from the argument and not from this dictionary.
  const Dictionary identifiers{
      {"Ap,ProductType", "iPhone14,5"}, {"BoardId", 0x0C}, {"ChipID", 0x8110}, {"UniqueChipID", 1}};
  const auto ids = board_and_chip(identifiers);
  ASSERT_TRUE(ids);
  TSSRequest request("U");
  const Data nonce(32, 0x5A);
  ASSERT_TRUE(personalize(request, identifiers, *ids, nonce, 0x1122334455667788, manifest));

  const Dictionary& sent = request.dictionary();
  // Neither BoardId, ChipID nor UniqueChipID is in the list, and the manifest items come last,
  // after the common tags.
  EXPECT_EQ(keys_of(sent),
            (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType", "@ApImg4Ticket",
                                      "@BBTicket", "ApBoardID", "ApChipID", "ApECID", "ApProductionMode",
                                      "ApSecurityDomain", "ApSecurityMode", "UID_MODE", "ApNonce", "SepNonce",
                                      "LoadableTrustCache", "PersonalizedDMG"}));
  EXPECT_EQ(*sent.get("ApBoardID"), Value(0x0C));
  EXPECT_EQ(*sent.get("ApChipID"), Value(0x8110));
  EXPECT_EQ(*sent.get("ApECID"), Value(std::uint64_t{0x1122334455667788}));
  EXPECT_EQ(*sent.get("ApNonce"), Value(nonce));
  EXPECT_EQ(*sent.get("SepNonce"), Value(Data(20, 0)));

  // d63ap's items: the trust cache's rules for a production phone in secure mode set EPRO and
  // ESEC on both; the rule that needs a demotion policy never applies.
  const auto identity = select_build_identity(manifest, 0x0C, 0x8110);
  ASSERT_TRUE(identity);
  const Dictionary& items = *identity->get_dictionary("Manifest");
  const Data& trust_cache_digest = *items.get_dictionary("LoadableTrustCache")->get_data("Digest");
  const Data& image_digest = *items.get_dictionary("PersonalizedDMG")->get_data("Digest");
  // Makes sure that a real digest was found; two empty ones would compare equal below and prove
  // nothing.
  ASSERT_EQ(trust_cache_digest.size(), 48u);
  EXPECT_EQ(*sent.get("LoadableTrustCache"),
            Value(Dictionary{{"Digest", trust_cache_digest}, {"Trusted", true}, {"EPRO", true}, {"ESEC", true}}));
  EXPECT_EQ(*sent.get("PersonalizedDMG"), Value(Dictionary{{"Digest", image_digest},
                                                           {"Name", "DeveloperDiskImage"},
                                                           {"Trusted", true},
                                                           {"EPRO", true},
                                                           {"ESEC", true}}));
  // What goes on the wire reads back as the same request.
  const auto body = request.body();
  ASSERT_TRUE(body);
  // Parsing the text again catches a value that changes type or size on the way out, for example a
  // large integer or the 32-byte nonce.
  const auto read_back = plist::parse(plist::testing::bytes_of(*body));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, Value(sent));
}

constexpr std::string_view ticket_list =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>ApImg4Ticket</key><data>3q2+7w==</data></dict></plist>\n";

// The same answer as a binary property list, written by Python's plistlib, an implementation
// apart from ours.
const std::string binary_ticket_list(
    "bplist00\xd1\x01\x02\x5c"
    "ApImg4Ticket"
    "\x44\xde\xad\xbe\xef\x08\x0b\x18\x00\x00\x00\x00\x00\x00\x01"
    "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x1d",
    64);

TEST(TssAnswer, TheTicketAfterRequestString) {
  // Both the XML list and the binary one hold these four bytes, so the format the server picks
  // must make no difference to the result.
  const Value ticket_answer = Dictionary{{"ApImg4Ticket", Data{0xDE, 0xAD, 0xBE, 0xEF}}};
  struct Case {
    std::string name;
    std::string text;
    std::optional<Value> value;  // none: the failure below
    K kind = K::UnexpectedResponse;
    std::string error = "";
  };
  const std::string list(ticket_list);
  // The part before REQUEST_STRING= is the status and the rest is the property list. The prefixes
  // "STATUS=0&" and "MESSAGE=" are taken off the status, as often as they occur, and what remains
  // must be SUCCESS in capitals. So "STATUS=0&MESSAGE= Failed &" is reported as (Failed), while
  // "STATUS=1&MESSAGE=no" starts with no such prefix and is reported whole. Status comes before
  // list: an answer that is refused fails as such even when a good list follows.
  const Case cases[] = {
      {"success", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + list, ticket_answer},
      {"binary property list", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + binary_ticket_list, ticket_answer},
      {"repeated prefixes", "STATUS=0&STATUS=0&MESSAGE=MESSAGE=SUCCESS&REQUEST_STRING=" + list, ticket_answer},
      {"no status", "MESSAGE=SUCCESS&REQUEST_STRING=" + list, ticket_answer},
      {"success alone", "SUCCESS REQUEST_STRING=" + list, ticket_answer},
      {"a second request string ends the first",
       "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + list + "REQUEST_STRING=rest", ticket_answer},
      {"status other than 0", "STATUS=1&MESSAGE=no&REQUEST_STRING=" + list, std::nullopt, K::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=1&MESSAGE=no)"},
      {"refusal without request string", " STATUS=94&MESSAGE=This device isn't eligible for the requested build.\r\n",
       std::nullopt, K::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
       "requested build.)"},
      {"status 0 with another message", "STATUS=0&MESSAGE= Failed &REQUEST_STRING=", std::nullopt,
       K::UnexpectedResponse, "TSS server responded with non-success status (Failed)"},
      {"empty", "", std::nullopt, K::UnexpectedResponse, "TSS server responded with non-success status ()"},
      {"lower case", "STATUS=0&MESSAGE=success&REQUEST_STRING=" + list, std::nullopt, K::UnexpectedResponse,
       "TSS server responded with non-success status (success)"},
      {"success without request string", "STATUS=0&MESSAGE=SUCCESS", std::nullopt, K::UnexpectedResponse,
       "TSS response missing REQUEST_STRING"},
      {"request string without its equals sign", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING" + list, std::nullopt,
       K::UnexpectedResponse, "TSS response missing REQUEST_STRING"},
      {"unreadable list", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist", std::nullopt, K::Plist},
      {"empty list", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=", std::nullopt, K::Plist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse_tss_answer(c.text);
    if (!c.value) {
      ASSERT_FALSE(answer);
      // The marker with nothing after it is a Plist failure, not a missing REQUEST_STRING: once
      // the marker is found, its text goes to the parser even when empty.
      expect_failure(answer.error(), c.kind, c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(*answer, *c.value);
  }
}

TEST(TssAnswer, TheLogShowsTheStatusButNotTheTicket) {
  // The property list is replaced by its length: "<plist>" has 7 characters, "ticket" 6 and
  // "</plist>" 8, which makes 21. An answer without the marker has no ticket to hide and is logged
  // unchanged.
  EXPECT_EQ(loggable_answer("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>ticket</plist>"),
            "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<21 bytes>");
  EXPECT_EQ(loggable_answer("STATUS=94&MESSAGE=not eligible"), "STATUS=94&MESSAGE=not eligible");
}

TEST(TssAnswer, ARefusalSaysWhatTheServerSaid) {
  struct Case {
    const char* name;
    std::uint16_t http_status;
    std::string body;
    // Empty when the server did not refuse; the caller then has no cause to add to its error.
    std::optional<std::string> cause;
  };
  const std::string refused = "the signing server refused: ";
  // The text is looked for in steps. A form with a status gives that number and its trimmed
  // message. An HTML page gives its title, and other text its first line that isn't blank, both
  // after the HTTP status. An empty body leaves the HTTP status alone. The text is cut to 200
  // characters, so 300 times x comes out as 200.
  const std::vector<Case> cases = {
      {"a status and a message", 200, "STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
       refused + "status 94, This device isn't eligible for the requested build."},
      {"a status alone", 200, "STATUS=100", refused + "status 100"},
      {"a request string after the message", 200, "STATUS=94&MESSAGE=no &REQUEST_STRING=", refused + "status 94, no"},
      {"an error page", 503,
       "<html>\r\n<head><title>503 Service Unavailable</title></head>\r\n<body><h1>503</h1></body>\r\n</html>\r\n",
       refused + "HTTP 503, 503 Service Unavailable"},
      {"a text that is no form", 200, "\n  this is no answer\nsecond line", refused + "HTTP 200, this is no answer"},
      {"an empty body", 502, "", refused + "HTTP 502"},
      {"a long line is cut", 500, std::string(300, 'x'), refused + "HTTP 500, " + std::string(200, 'x')},
      {"a success", 200, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist/>", std::nullopt},
      // Missing its property list, but not refused: the failure's own sentence says what is wrong.
      {"a success without its request string", 200, "STATUS=0&MESSAGE=SUCCESS", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_cause(c.http_status, c.body), c.cause);
  }
}

TEST(TssAnswer, TheTicketIsDataInADictionary) {
  struct Case {
    std::string name;
    Value answer;
    std::string error;  // empty: the ticket {1, 2}
  };
  // Other keys beside the ticket are ignored. "AQI=" is the base64 form of the bytes 1 and 2, yet
  // as a text value it is refused: the ticket has to be property-list data.
  const Case cases[] = {
      {"ticket", Dictionary{{"@ServerVersion", "4"}, {"ApImg4Ticket", Data{1, 2}}}, ""},
      {"ticket as text", Dictionary{{"ApImg4Ticket", "AQI="}}, "missing ApImg4Ticket data in TSS response"},
      {"no ticket", Dictionary{}, "missing ApImg4Ticket data in TSS response"},
      {"array", Array{Dictionary{{"ApImg4Ticket", Data{1, 2}}}}, "TSS response is not a dictionary"},
      {"data", Data{1, 2}, "TSS response is not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ticket = ticket_from_answer(c.answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(ticket);
      expect_failure(ticket.error(), K::UnexpectedResponse, c.error);
      continue;
    }
    ASSERT_TRUE(ticket) << ticket.error().debug();
    EXPECT_EQ(*ticket, (Data{1, 2}));
  }
}

// A signing server on the loopback for one request: it keeps what arrived and answers with the
// given text. When no request comes, closing the acceptor ends it.
struct SigningServer {
  std::string answer;
  // Set only after a request has arrived in full, so has_value() also tells whether the server was
  // asked at all.
  std::optional<std::string> request;
};

// Both references are used across suspensions, so the acceptor and the server must outlive the
// coroutine.
asio::awaitable<void> serve_one_request(asio::ip::tcp::acceptor& acceptor, SigningServer& server) {
  // Errors come back as values and not as exceptions, so a closed acceptor or a client that leaves
  // early just ends the coroutine.
  constexpr auto no_throw = tethra::test::as_tuple(asio::use_awaitable);
  auto [accepted, socket] = co_await acceptor.async_accept(no_throw);
  if (accepted) co_return;
  std::string received;
  char buffer[4096];
  for (;;) {
    // One read may bring part of the header, or the header with part of the body, so the whole
    // text is searched again after each read until the end is known.
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = received.find("Content-Length: ");
      // The name with its colon and space is 16 characters long, and stoul stops at the line end
      // after the digits. If the header is not found, find gives npos, which is not below
      // head_end, so the length is 0. The same test keeps a match inside the body from counting.
      const std::size_t length = length_at < head_end ? std::stoul(received.substr(length_at + 16)) : 0;
      // The 4 covers the blank line that ends the header; with a length of 0 the request is
      // complete right there.
      if (received.size() >= head_end + 4 + length) break;
    }
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), no_throw);
    if (read_error) co_return;
    received.append(buffer, n);
  }
  // Stored before the answer is sent, so the test can look at the request even if writing the
  // answer fails.
  server.request = received;
  const std::string response =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", server.answer.size(), server.answer);
  // The response is a local of this coroutine and so stays in place until the write is done. Its
  // Content-Length tells the client where the answer ends.
  co_await asio::async_write(socket, asio::buffer(response), no_throw);
}

TEST(TssSetting, TheDefaultServerIsApplesOverPlainHttp) {
  // The other tests pass a loopback address, so the default is only compared here and not
  // contacted.
  EXPECT_EQ(TssServer{}.url, "http://gs.apple.com/TSS/controller?action=2");
  EXPECT_EQ(TssServer{}.web, http::HttpSettings{});
}

TEST(TssManifest, FromThePhoneToTheServerAndBack) {
  const Dictionary identifiers{{"Ap,ProductType", "iPhone1,1"}, {"BoardId", 12}, {"ChipID", 0x8010}};
  const Data nonce{0x4E, 0x4F};
  const std::string success = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + std::string(ticket_list);
  const Dictionary identifiers_request{{"Command", "QueryPersonalizationIdentifiers"}};
  const Dictionary nonce_request{{"Command", "QueryNonce"}, {"PersonalizedImageType", "DeveloperDiskImage"}};
  struct Case {
    std::string name;
    Dictionary identifiers_reply;
    Dictionary nonce_reply;
    std::string answer;
    // The exact commands the phone must have received, in order. A shorter list shows that a
    // failure stopped the work before the next question.
    std::vector<Dictionary> phone_asked;
    bool server_asked;
    std::optional<K> failure;  // none: the server's ticket
    std::string error;         // for UnexpectedResponse
  };
  // The cases follow the order of the work: identifiers, nonce, build identity, server, ticket. A
  // phone with unusable identifiers isn't asked for a nonce. Board 13 has no identity in the
  // manifest, which shows only after both questions but before the server is contacted. From the
  // refusal on, the server has been asked and its answer is what fails.
  const Case cases[] = {
      {"ticket",
       {{"PersonalizationIdentifiers", identifiers}},
       {{"PersonalizationNonce", nonce}},
       success,
       {identifiers_request, nonce_request},
       true,
       std::nullopt,
       ""},
      {"identifiers without a board",
       {{"PersonalizationIdentifiers", Dictionary{{"ChipID", 0x8010}}}},
       {},
       success,
       {identifiers_request},
       false,
       K::UnexpectedResponse,
       "missing BoardId in personalization identifiers"},
      {"no identifiers",
       {{"Status", "Complete"}},
       {},
       success,
       {identifiers_request},
       false,
       K::UnexpectedResponse,
       "missing PersonalizationIdentifiers dictionary in response"},
      {"no nonce",
       {{"PersonalizationIdentifiers", identifiers}},
       {{"Status", "Complete"}},
       success,
       {identifiers_request, nonce_request},
       false,
       K::UnexpectedResponse,
       "missing PersonalizationNonce data in response"},
      {"a phone the manifest was not made for",
       {{"PersonalizationIdentifiers", Dictionary{{"BoardId", 13}, {"ChipID", 0x8010}}}},
       {{"PersonalizationNonce", nonce}},
       success,
       {identifiers_request, nonce_request},
       false,
       K::BadBuildManifest,
       ""},
      {"refused",
       {{"PersonalizationIdentifiers", identifiers}},
       {{"PersonalizationNonce", nonce}},
       "STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
       {identifiers_request, nonce_request},
       true,
       K::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
       "requested build.)"},
      {"answer not a dictionary",
       {{"PersonalizationIdentifiers", identifiers}},
       {{"PersonalizationNonce", nonce}},
       "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist version=\"1.0\"><array/></plist>",
       {identifiers_request, nonce_request},
       true,
       K::UnexpectedResponse,
       "TSS response is not a dictionary"},
      {"answer without a ticket",
       {{"PersonalizationIdentifiers", identifiers}},
       {{"PersonalizationNonce", nonce}},
       "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist version=\"1.0\"><dict/></plist>",
       {identifiers_request, nonce_request},
       true,
       K::UnexpectedResponse,
       "missing ApImg4Ticket data in TSS response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Port 0 lets the system choose a free one, which the next line reads back for the URL, so
    // test runs side by side don't collide.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TssServer at{fmt::format("http://127.0.0.1:{}/TSS/controller?action=2", acceptor.local_endpoint().port()), {}};
    SigningServer server{c.answer, std::nullopt};
    // With no nonce reply the script holds a single frame. Those are the cases that must stop
    // after the identifiers, so a second question would find no answer.
    auto phone = test::script_of(c.nonce_reply.empty() ? test::frame(c.identifiers_reply)
                                                          : test::frames({c.identifiers_reply, c.nonce_reply}));
    // The mounter gets the stream, while `phone` is kept here to read afterwards what was written
    // to it.
    ImageMounter mounter(Tethra(test::scripted_stream(phone), "trovia"));
    const Dictionary manifest = small_build_manifest();

    const auto ticket = test::against(io, acceptor, serve_one_request(acceptor, server),
                                         get_manifest_from_tss(mounter, manifest, 0x1122334455667788, at));

    EXPECT_EQ(test::written_frames(phone->written()), c.phone_asked);
    EXPECT_EQ(server.request.has_value(), c.server_asked);
    if (c.failure) {
      ASSERT_FALSE(ticket);
      expect_failure(ticket.error(), *c.failure, c.error);
      // Only the server's refusal names a cause beyond the failure's own sentence.
      const std::string* cause = ticket.error().cause();
      // This compares the case's name, so renaming the "refused" case in the table means changing
      // it here as well.
      if (std::string_view(c.name) != "refused") {
        // GoogleTest evaluates the streamed part only when the check fails, that is, when cause is
        // not null, so the pointer is not followed while it is null.
        EXPECT_EQ(cause, nullptr) << *cause;
        continue;
      }
      ASSERT_NE(cause, nullptr);
      // The cause splits status and message into readable words, while the error text checked
      // above keeps the server's raw form.
      EXPECT_EQ(*cause, "the signing server refused: status 94, This device isn't eligible for the requested build.");
      continue;
    }
    ASSERT_TRUE(ticket) << ticket.error().debug();
    EXPECT_EQ(*ticket, (Data{0xDE, 0xAD, 0xBE, 0xEF}));
  }
}

// What the server receives: a POST of the XML request with the headers Apple's own client sends,
// in its order, after the client's own.
TEST(TssManifest, TheRequestThatReachesTheServer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = fmt::format("http://127.0.0.1:{}/TSS/controller?action=2", acceptor.local_endpoint().port());
  SigningServer server{"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + std::string(ticket_list), std::nullopt};
  TSSRequest request("U");
  // The common tags are enough for a body to send; no manifest is needed because this test looks
  // at the transport and not at the content.
  request.add_common_tags(12, 0x8010, 1, Data{1}, Data(20, 0));

  const auto answer = test::against(io, acceptor, serve_one_request(acceptor, server), request.send({url, {}}));

  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(*answer, Value(Dictionary{{"ApImg4Ticket", Data{0xDE, 0xAD, 0xBE, 0xEF}}}));
  ASSERT_TRUE(server.request);
  const std::string& sent = *server.request;
  EXPECT_TRUE(sent.starts_with("POST /TSS/controller?action=2 HTTP/1.1\r\n")) << sent;
  // Points at the first byte after the blank line, so the text before it is the complete header
  // with its closing line ends.
  const auto body_at = sent.find("\r\n\r\n") + 4;
  // Only the end of the header is pinned: these three lines, in this order, with nothing after
  // them. The lines the HTTP client adds itself come earlier and may change without failing the
  // test.
  EXPECT_TRUE(sent.substr(0, body_at)
                  .ends_with("\r\nCache-Control: no-cache\r\n"
                             "Content-type: text/xml; charset=\"utf-8\"\r\n"
                             "User-Agent: InetURL/1.0\r\n\r\n"))
      << sent;
  // body() gives the same text when called again, so it can be compared with what send() put on
  // the wire.
  EXPECT_EQ(sent.substr(body_at), *request.body());
}

}  // namespace
}  // namespace tethra::tss
