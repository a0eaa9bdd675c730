#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "connection_test_support.hpp"
#include "stream_test_support.hpp"
#include "tethra/device/connection.hpp"
#include "tethra/plist/plist.hpp"
#include "tethra/stream/memory_stream.hpp"
#include "log_capture.hpp"

namespace tethra {
namespace {

using test::length_prefixed;
using test::run_coroutine;
using test::xml_plist;

// A connection over one end of an in-memory pair; the test plays the phone on the other end.
struct Fixture {
  asio::io_context io;
  MemoryPair pair = make_memory_pair(io.get_executor());
  Tethra connection{std::move(pair.first), "trovia"};

  void phone_sends(std::span<const std::uint8_t> bytes) {
    run_coroutine(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await pair.second->write_all(bytes)); }());
  }
  void phone_hangs_up() { pair.second_control.close(); }
  const std::vector<std::uint8_t>& host_wrote() const { return pair.first_control.written(); }
};

// {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"} as Python's plistlib writes it.
const std::vector<std::uint8_t> binary_query_type = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x57, 0x52, 0x65, 0x71,
    0x75, 0x65, 0x73, 0x74, 0x54, 0x54, 0x79, 0x70, 0x65, 0x59, 0x51, 0x75, 0x65, 0x72, 0x79, 0x54, 0x79,
    0x70, 0x65, 0x5f, 0x10, 0x19, 0x63, 0x6f, 0x6d, 0x2e, 0x61, 0x70, 0x70, 0x6c, 0x65, 0x2e, 0x6d, 0x6f,
    0x62, 0x69, 0x6c, 0x65, 0x2e, 0x6c, 0x6f, 0x63, 0x6b, 0x64, 0x6f, 0x77, 0x6e, 0x08, 0x0d, 0x15, 0x1a,
    0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};

TEST(ConnectionFraming, SendPlistWritesTheBigEndianLengthThenTheXml) {
  Fixture f;
  plist::Dictionary request{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "ProductVersion"}};
  auto sent = run_coroutine(f.io, f.connection.send_plist(request));
  ASSERT_TRUE(sent) << sent.error().debug();
  auto xml = plist::to_xml(plist::Value(request));
  EXPECT_EQ(f.host_wrote(), length_prefixed(xml));
  // The key order of the request is the order on the wire.
  std::string wire(f.host_wrote().begin() + 4, f.host_wrote().end());
  EXPECT_LT(wire.find("<key>Label</key>"), wire.find("<key>Request</key>"));
  EXPECT_LT(wire.find("<key>Request</key>"), wire.find("<key>Key</key>"));
}

TEST(ConnectionFraming, SendPlistRefusesTextThatIsNotUtf8) {
  Fixture f;
  auto sent = run_coroutine(f.io, f.connection.send_plist({{"Key", std::string("\xff\xfe")}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TethraError::Kind::Utf8);
  EXPECT_TRUE(f.host_wrote().empty());
}

TEST(ConnectionFraming, ReadsXmlAndBinaryFramesAlike) {
  Fixture f;
  f.phone_sends(length_prefixed(xml_plist(
      "<dict>\n\t<key>Request</key>\n\t<string>QueryType</string>\n\t<key>Type</key>\n\t<string>com.apple.mobile.lockdown</string>\n</dict>")));
  f.phone_sends(length_prefixed(binary_query_type));
  auto from_xml = run_coroutine(f.io, f.connection.read_plist());
  auto from_binary = run_coroutine(f.io, f.connection.read_plist());
  ASSERT_TRUE(from_xml) << from_xml.error().debug();
  ASSERT_TRUE(from_binary) << from_binary.error().debug();
  EXPECT_EQ(*from_xml, *from_binary);
  EXPECT_EQ(*from_binary->get_string("Type"), "com.apple.mobile.lockdown");
}

TEST(ConnectionFraming, AFrameSplitAtEveryByteReadsTheSame) {
  auto frame = length_prefixed(binary_query_type);
  for (std::size_t limit : {1u, 2u, 3u, 5u, 7u}) {
    SCOPED_TRACE(limit);
    Fixture f;
    f.pair.first_control.set_read_limit(limit);
    f.phone_sends(frame);
    auto reply = run_coroutine(f.io, f.connection.read_plist());
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(*reply->get_string("Request"), "QueryType");
  }
}

TEST(ConnectionFraming, ATopLevelArrayIsAValueButNotAReply) {
  Fixture f;
  auto frame = length_prefixed(xml_plist("<array><string>a</string><integer>1</integer></array>"));
  f.phone_sends(frame);
  f.phone_sends(frame);
  auto as_reply = run_coroutine(f.io, f.connection.read_plist());
  ASSERT_FALSE(as_reply);
  EXPECT_EQ(as_reply.error().kind(), TethraError::Kind::Plist);
  auto as_value = run_coroutine(f.io, f.connection.read_plist_value());
  ASSERT_TRUE(as_value) << as_value.error().debug();
  ASSERT_TRUE(as_value->is<plist::Array>());
  EXPECT_EQ(as_value->as<plist::Array>()->size(), 2u);
}

TEST(ConnectionFraming, ReadValueWithErrorKeysIsReturnedAsIs) {
  Fixture f;
  f.phone_sends(length_prefixed(xml_plist("<dict><key>Error</key><string>InvalidHostID</string></dict>")));
  auto value = run_coroutine(f.io, f.connection.read_plist_value());
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->as<plist::Dictionary>()->contains("Error"));
}

TEST(ConnectionFraming, MalformedAndCutFrames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // then the phone hangs up
    TethraError::Kind expected;
    std::string text;  // for UnexpectedResponse
  };
  std::vector<std::uint8_t> too_large = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff};
  auto whole = length_prefixed(xml_plist("<dict/>"));
  std::vector<std::uint8_t> cut_body(whole.begin(), whole.end() - 3);
  auto trailing = length_prefixed(std::string("bplist00") + "garbage");
  const Case cases[] = {
      {"length 0: an empty body is not a property list", {0, 0, 0, 0}, TethraError::Kind::Plist, ""},
      {"body is not a property list", length_prefixed("hello"), TethraError::Kind::Plist, ""},
      {"broken binary property list", trailing, TethraError::Kind::Plist, ""},
      {"stream ends inside the length", {0, 0}, TethraError::Kind::Socket, ""},
      {"stream ends inside the body", cut_body, TethraError::Kind::Socket, ""},
      {"nothing at all", {}, TethraError::Kind::Socket, ""},
      {"length above the frame limit", too_large, TethraError::Kind::UnexpectedResponse, "property list frame too large"},
      {"length 4 GiB - 1", huge, TethraError::Kind::UnexpectedResponse, "property list frame too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.phone_sends(c.bytes);
    f.phone_hangs_up();
    auto reply = run_coroutine(f.io, f.connection.read_plist());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), c.expected) << reply.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error().text(), c.text);
    }
  }
}

TEST(ConnectionFraming, AFrameOfExactlyTheLimitIsRead) {
  Fixture f;
  std::string body = xml_plist("<dict><key>Pad</key><string>");
  std::string tail = "</string></dict>\n</plist>\n";
  body.erase(body.size() - std::string("\n</plist>\n").size());
  body += std::string(max_plist_frame - body.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), max_plist_frame);
  f.phone_sends(length_prefixed(body));
  auto reply = run_coroutine(f.io, f.connection.read_plist());
  ASSERT_TRUE(reply) << reply.error().debug();
}

TEST(ConnectionFraming, ErrorRepliesBecomeErrors) {
  struct Case {
    const char* name;
    std::string body;
    TethraError::Kind expected;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"known text", "<dict><key>Error</key><string>InvalidHostID</string></dict>", TethraError::Kind::InvalidHostID, "",
       "device does not have pairing file"},
      {"integer with ErrorString",
       "<dict><key>Error</key><integer>3</integer><key>ErrorString</key><string>SessionInactive</string></dict>",
       TethraError::Kind::SessionInactive, "", "no SSL session is active"},
      {"integer alone", "<dict><key>Error</key><integer>3</integer></dict>", TethraError::Kind::UnknownErrorType, "3",
       "unknown error `3` returned from device"},
      {"negative integer alone", "<dict><key>Error</key><integer>-17</integer></dict>", TethraError::Kind::UnknownErrorType,
       "-17", ""},
      {"integer with an ErrorString that is not a string",
       "<dict><key>Error</key><integer>5</integer><key>ErrorString</key><integer>1</integer></dict>",
       TethraError::Kind::UnknownErrorType, "5", ""},
      {"unknown text with ErrorDescription",
       "<dict><key>Error</key><string>Mystery</string><key>ErrorDescription</key><string>it broke</string></dict>",
       TethraError::Kind::UnknownErrorType, "Mystery (it broke)", "unknown error `Mystery (it broke)` returned from device"},
      {"unknown text without ErrorDescription", "<dict><key>Error</key><string>Mystery</string></dict>",
       TethraError::Kind::UnknownErrorType, "Mystery", ""},
      {"boolean", "<dict><key>Error</key><true/></dict>", TethraError::Kind::UnexpectedResponse,
       "error value is not a string or integer", ""},
      {"error with a success-looking payload",
       "<dict><key>Status</key><string>Complete</string><key>Error</key><string>DeviceLocked</string></dict>",
       TethraError::Kind::DeviceLocked, "", ""},
      {"InternalError with its detail",
       "<dict><key>Error</key><string>InternalError</string><key>DetailedError</key><string>"
       "There is no matching entry in the device map for x</string></dict>",
       TethraError::Kind::ImageNotMounted, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.phone_sends(length_prefixed(xml_plist(c.body)));
    auto reply = run_coroutine(f.io, f.connection.read_plist());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), c.expected) << reply.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error().text(), c.text);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error().message(), c.message);
    }
  }
}

TEST(ConnectionFraming, RawDataGoesOutInChunksOf64KiBWithProgressLines) {
  test::LogCapture capture;
  Fixture f;
  std::vector<std::uint8_t> data(65537);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  auto sent =
      run_coroutine(f.io, f.connection.send_raw_with_progress(
                              data, [&](std::uint64_t done, std::uint64_t total) { told.emplace_back(done, total); }));
  ASSERT_TRUE(sent) << sent.error().debug();
  EXPECT_EQ(f.host_wrote(), data);
  EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{65536, 65537}, {65537, 65537}}));
  EXPECT_EQ(f.pair.first_control.operation_count(), 3u);  // two writes and a flush
  std::vector<std::string> progress;
  std::copy_if(capture.lines().begin(), capture.lines().end(), std::back_inserter(progress),
               [](const std::string& line) { return line.starts_with("trace Writing "); });
  EXPECT_EQ(progress, (std::vector<std::string>{"trace Writing 0/1", "trace Writing 1/1"}));
}

TEST(ConnectionFraming, RawDataOfNothingOnlyFlushes) {
  Fixture f;
  auto sent = run_coroutine(f.io, f.connection.send_raw_with_progress({}));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(f.host_wrote().empty());
  EXPECT_EQ(f.pair.first_control.operation_count(), 1u);
}

TEST(ConnectionFraming, ATakenSocketLeavesAnEmptyConnection) {
  Fixture f;
  auto socket = f.connection.take_socket();
  ASSERT_TRUE(socket);
  EXPECT_FALSE(f.connection.has_socket());
  auto again = f.connection.take_socket();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TethraError::Kind::NoEstablishedConnection);
  auto send = run_coroutine(f.io, f.connection.send_plist({}));
  auto read = run_coroutine(f.io, f.connection.read_plist());
  auto value = run_coroutine(f.io, f.connection.read_plist_value());
  auto raw = run_coroutine(f.io, f.connection.send_raw_with_progress({}));
  for (auto kind : {send.error().kind(), read.error().kind(), value.error().kind(), raw.error().kind()}) {
    EXPECT_EQ(kind, TethraError::Kind::NoEstablishedConnection);
  }
}

// One request and its reply, with the host's stream failing at each of its operations in turn.
TEST(ConnectionFraming, AFailureAtEveryStepOfARequestIsASocketError) {
  auto reply = length_prefixed(xml_plist("<dict><key>Value</key><string>17.4</string></dict>"));
  auto exchange = [&](Fixture& f) -> asio::awaitable<Result<plist::Dictionary>> {
    // Named: GCC 12 miscompiles an initializer list inside a co_await expression.
    plist::Dictionary request{{"Request", "GetValue"}};
    auto sent = co_await f.connection.send_plist(request);
    if (!sent) co_return fail(sent.error());
    co_return co_await f.connection.read_plist();
  };
  std::size_t steps = 0;
  {
    Fixture f;
    f.phone_sends(reply);
    auto ok = run_coroutine(f.io, exchange(f));
    ASSERT_TRUE(ok);
    steps = f.pair.first_control.operation_count();
  }
  ASSERT_EQ(steps, 4u);  // write, flush, read the length, read the body
  for (std::size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    Fixture f;
    f.phone_sends(reply);
    f.pair.first_control.fail_operation(step);
    auto result = run_coroutine(f.io, exchange(f));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TethraError::Kind::Socket);
    EXPECT_EQ(result.error().io_error(), asio::error::connection_reset);
  }
}

}  // namespace
}  // namespace tethra
