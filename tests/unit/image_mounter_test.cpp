#include <functional>

#include <gtest/gtest.h>

#include "lockdown_test_support.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

using plist::Dictionary;
using test::Bytes;
using test::run;
using K = TethraError::Kind;

// Any reply of a command, reduced to whether it succeeded, so that one table holds them all.
using Command = std::function<asio::awaitable<Result<void>>(ImageMounter&)>;

// Wraps a command that returns a value so that it fits the common type, keeping the error and
// dropping the value. Taking the operation by value lets this coroutine own it until it has
// finished.
template <typename T>
asio::awaitable<Result<void>> ignore_value(asio::awaitable<Result<T>> operation) {
  // An awaitable can be moved but not copied, and is awaited once, hence the move.
  auto result = co_await std::move(operation);
  if (!result) co_return fail(std::move(result.error()));
  co_return Result<void>{};
}

// The two differ in content and length, so a command that swapped signature and trust cache would
// write other bytes and fail the comparison.
const plist::Data signature{0xAA, 0xBB};
const plist::Data trust_cache{0x01, 0x02, 0x03};

ImageMounter mounter_over(std::shared_ptr<test::Script> script) {
  return ImageMounter(Tethra(test::scripted_stream(std::move(script)), "trovia"));
}

TEST(ImageMounter, EachCommandSendsItsKeysInOrder) {
  struct Case {
    std::string name;
    Command command;
    Dictionary reply;
    Dictionary request;
  };
  const Case cases[] = {
      {"copy devices", [](ImageMounter& m) { return ignore_value(m.copy_devices()); },
       {{"EntryList", plist::Array{}}}, {{"Command", "CopyDevices"}}},
      {"manifest",
       [](ImageMounter& m) { return ignore_value(m.query_personalization_manifest("DeveloperDiskImage", signature)); },
       {{"ImageSignature", plist::Data{9}}},
       {{"Command", "QueryPersonalizationManifest"},
        {"PersonalizedImageType", "DeveloperDiskImage"},
        {"ImageType", "DeveloperDiskImage"},
        {"ImageSignature", signature}}},
      {"nonce", [](ImageMounter& m) { return ignore_value(m.query_nonce("DeveloperDiskImage")); },
       {{"PersonalizationNonce", plist::Data{7}}},
       {{"Command", "QueryNonce"}, {"PersonalizedImageType", "DeveloperDiskImage"}}},
      {"identifiers", [](ImageMounter& m) { return ignore_value(m.query_personalization_identifiers()); },
       {{"PersonalizationIdentifiers", Dictionary{{"BoardId", 8}}}},
       {{"Command", "QueryPersonalizationIdentifiers"}}},
      {"mount", [](ImageMounter& m) { return m.mount_image("Personalized", signature, trust_cache); },
       {{"Status", "Complete"}},
       {{"Command", "MountImage"},
        {"ImageType", "Personalized"},
        {"ImageSignature", signature},
        {"ImageTrustCache", trust_cache}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = test::script_of(test::frame(c.reply));
    auto mounter = mounter_over(script);
    const auto result = run(c.command(mounter));
    ASSERT_TRUE(result) << result.error().debug();
    // Compared as bytes, so that the key order counts.
    EXPECT_EQ(script->written(), test::frame(c.request));
  }
}

TEST(ImageMounter, RepliesThatDoNotFit) {
  struct Case {
    std::string name;
    Command command;
    Dictionary reply;
    K kind;
    std::string text;     // for UnexpectedResponse
    std::string logged;   // an error line the failure writes, if any
  };
  const Command copy_devices = [](ImageMounter& m) { return ignore_value(m.copy_devices()); };
  const Command manifest = [](ImageMounter& m) {
    return ignore_value(m.query_personalization_manifest("DeveloperDiskImage", signature));
  };
  const Command nonce = [](ImageMounter& m) { return ignore_value(m.query_nonce("DeveloperDiskImage")); };
  const Command identifiers = [](ImageMounter& m) { return ignore_value(m.query_personalization_identifiers()); };
  const Command mount = [](ImageMounter& m) { return m.mount_image("Personalized", signature, trust_cache); };
  const Case cases[] = {
      {"entry list is a dictionary", copy_devices, {{"EntryList", Dictionary{}}}, K::UnexpectedResponse,
       "missing EntryList array in CopyDevices response", ""},
      {"entry list missing", copy_devices, {{"Status", "Complete"}}, K::UnexpectedResponse,
       "missing EntryList array in CopyDevices response", ""},
      {"no manifest", manifest, {{"Status", "Complete"}}, K::NotFound, "", ""},
      {"manifest not data", manifest, {{"ImageSignature", "abc"}}, K::NotFound, "", ""},
      {"manifest refused by a locked phone", manifest, {{"Error", "DeviceLocked"}}, K::DeviceLocked, "", ""},
      {"nonce not data", nonce, {{"PersonalizationNonce", 5}}, K::UnexpectedResponse,
       "missing PersonalizationNonce data in response", ""},
      {"identifiers not a dictionary", identifiers, {{"PersonalizationIdentifiers", plist::Array{}}},
       K::UnexpectedResponse, "missing PersonalizationIdentifiers dictionary in response", ""},
      {"integer status", mount, {{"Status", 0}}, K::UnexpectedResponse, "missing Status in MountImage response", ""},
      {"no status", mount, {{"Result", "Complete"}}, K::UnexpectedResponse, "missing Status in MountImage response", ""},
      {"lower-case complete", mount, {{"Status", "complete"}}, K::UnexpectedResponse,
       "expected Complete Status in MountImage response", "error Image send failure: \"complete\""},
      {"mount refused by a locked phone", mount, {{"Error", "DeviceLocked"}}, K::DeviceLocked, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    auto script = test::script_of(test::frame(c.reply));
    auto mounter = mounter_over(script);
    const auto result = run(c.command(mounter));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    if (c.kind == K::UnexpectedResponse) {
      EXPECT_EQ(result.error().text(), c.text);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
}

TEST(ImageMounter, EntriesComeBackAsListed) {
  const plist::Array listed{Dictionary{{"DiskImageType", "Personalized"}}, "odd entry"};
  for (const auto& entries : {plist::Array{}, listed}) {
    SCOPED_TRACE(entries.size());
    const Bytes reply = test::frame({{"EntryList", entries}, {"Status", "Complete"}});
    // The reply split at every byte.
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
      auto script = test::script_of(reply);
      script->first_read = cut;
      auto mounter = mounter_over(script);
      const auto result = run(mounter.copy_devices());
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(*result, entries);
    }
  }
}

Bytes image_of(std::size_t size) {
  Bytes image(size);
  // The cast keeps the low 8 bits, so index 37 gives 259 less 256, which is 3. Neighbouring bytes
  // always differ, which lets a lost, doubled or shifted byte show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  return image;
}

TEST(ImageMounter, UploadWritesTheImageRawInChunksOf65536) {
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::string> progress;
  };
  const Case cases[] = {
      {"empty", 0, {}},
      {"one chunk", 65536, {"trace Writing 0/0"}},
      {"two chunks", 65537, {"trace Writing 0/1", "trace Writing 1/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = image_of(c.size);
    auto script = test::script_of(test::frames({{{"Status", "ReceiveBytesAck"}}, {{"Status", "Complete"}}}));
    test::LogCapture logs;
    auto mounter = mounter_over(script);
    const auto result = run(mounter.upload_image_with_progress("Personalized", image, signature));
    ASSERT_TRUE(result) << result.error().debug();

    Bytes expected = test::frame({{"Command", "ReceiveBytes"},
                                     {"ImageType", "Personalized"},
                                     {"ImageSize", std::uint64_t{c.size}},
                                     {"ImageSignature", signature}});
    test::append(expected, image);
    EXPECT_EQ(script->written(), expected);
    EXPECT_TRUE(logs.contains("debug Sending image bytes"));
    std::vector<std::string> progress;
    for (const auto& line : logs.lines())
      if (line.starts_with("trace Writing ")) progress.push_back(line.substr(0, line.find('\n')));
    EXPECT_EQ(progress, c.progress);
  }
}

TEST(ImageMounter, UploadStatusesThatDoNotFit) {
  struct Case {
    std::string name;
    Bytes replies;
    std::string text;
    std::string logged;
    bool image_sent;
  };
  const Dictionary ack{{"Status", "ReceiveBytesAck"}};
  const Case cases[] = {
      {"ack missing", test::frame({{"Result", "ok"}}), "missing Status in ReceiveBytes response", "", false},
      {"ack not a string", test::frame({{"Status", 1}}), "missing Status in ReceiveBytes response", "", false},
      {"another ack", test::frame({{"Status", "Busy"}}), "expected ReceiveBytesAck Status in upload response",
       "error Received bad response to SendBytes: \"Busy\"", false},
      {"completion missing", test::frames({ack, {{"Result", "ok"}}}), "missing Status after image upload", "", true},
      {"lower-case completion", test::frames({ack, {{"Status", "complete"}}}),
       "expected Complete Status after image upload", "error Image send failure: \"complete\"", true},
  };
  const Bytes image = image_of(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    auto script = test::script_of(c.replies);
    auto mounter = mounter_over(script);
    const auto result = run(mounter.upload_image_with_progress("Personalized", image, signature));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::UnexpectedResponse);
    EXPECT_EQ(result.error().text(), c.text);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
    const bool image_sent = std::search(script->written().begin(), script->written().end(), image.begin(), image.end()) !=
                            script->written().end();
    EXPECT_EQ(image_sent, c.image_sent);
  }
}

TEST(ImageMounter, EveryFailedOperationOfAnUploadIsASocketError) {
  const Bytes replies = test::frames({{{"Status", "ReceiveBytesAck"}}, {{"Status", "Complete"}}});
  const Bytes image = image_of(65537);
  auto clean = test::script_of(replies);
  auto probe = mounter_over(clean);
  ASSERT_TRUE(run(probe.upload_image_with_progress("Personalized", image, signature)));
  for (int step = 0; step < clean->operations(); ++step) {
    SCOPED_TRACE(step);
    auto script = test::script_of(replies);
    script->fail_operation = step;
    auto mounter = mounter_over(script);
    const auto result = run(mounter.upload_image_with_progress("Personalized", image, signature));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::Socket);
  }
}

}  // namespace
}  // namespace tethra
