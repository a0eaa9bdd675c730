// Interoperation with Python's plistlib, an implementation written apart from ours: we read the
// files it wrote (tools/plist-fixtures/make_fixtures.py), and it reads back what we write.
// The expected values are built here by hand; cases.py holds the same cases on its side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>

#include <unistd.h>

#include "plist_test_support.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {
namespace {

using testing::equivalent;
using testing::read_file;

struct Case {
  std::string name;
  Value value;
  bool has_xml = true;  // plistlib's XML writer cannot write a UID
};

Data all_bytes() {
  Data d(256);
  std::iota(d.begin(), d.end(), 0);
  return d;
}

Array zero_to(int n) {
  Array a;
  for (int i = 0; i < n; ++i) a.emplace_back(i);
  return a;
}

std::vector<Case> cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"request", Dictionary{{"Label", "trovia"}, {"Request", "StartSession"}, {"HostID", "H"}, {"SystemBUID", "B"}}},
      {"integers",
       Array{0, 1, -1, 255, 256, 65535, 65536, 2147483647, std::int64_t{4294967295}, std::int64_t{4294967296},
             std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
             std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}},
      {"reals", Array{0.0, 0.1, -1.5, 1.0, 1e300, 5e-324, inf, -inf, nan}},
      {"strings", Array{"", "plain", "a<b&c>d", "h\xC3\xA9llo w\xC3\xB6rld", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                        "emoji \xF0\x9F\x98\x80", "tab\tnewline\n", "  spaces  ", std::string(300, 'x')}},
      {"data", Array{Data{}, Data{0, 1, 2}, all_bytes()}},
      {"dates", Array{Date{0}, Date{-978307200}, Date{819105801}, Date{-63113904000}, Date{252423993599}}},
      {"nested", Dictionary{{"outer", Dictionary{{"list", Array{1, Dictionary{{"inner", true}, {"also", false}}, Array{}}},
                                                 {"empty", Dictionary{}}}},
                            {"after", "x"}}},
      {"key_order", Dictionary{{"z", 1}, {"a", 2}, {"m", 3}}},
      {"long_array", zero_to(300)},
      {"uids", Array{Uid{0}, Uid{300}, Uid{std::uint64_t{1} << 40}}, false},
  };
}

std::string fixture(const std::string& file) { return std::string(TROVIA_TEST_DATA_DIR) + "/plist/" + file; }

TEST(PlistFixtures, ReadsWhatPlistlibWrote) {
  for (const Case& c : cases()) {
    for (const std::string suffix : {".xml", ".bplist"}) {
      if (suffix == ".xml" && !c.has_xml) continue;
      SCOPED_TRACE(c.name + suffix);
      const auto bytes = read_file(fixture(c.name + suffix));
      ASSERT_FALSE(bytes.empty());
      const auto parsed = parse(bytes);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
      EXPECT_TRUE(equivalent(*parsed, c.value)) << to_debug_string(*parsed);
    }
  }
}

// The written document goes through our own reader too: what we write, we read back.
TEST(PlistFixtures, ReadsBackOwnXml) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto xml = to_xml_checked(c.value);
    ASSERT_TRUE(xml.has_value()) << xml.error().reason;
    const auto parsed = parse(testing::bytes_of(*xml));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    EXPECT_TRUE(equivalent(*parsed, c.value)) << to_debug_string(*parsed);
  }
}

std::string python() {
  // Debian's interpreter, whose plistlib the project relies on; any other as a fallback.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST(PlistFixtures, PlistlibReadsBackOurXml) {
  const auto dir = std::filesystem::temp_directory_path() / ("plist-readback-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases()) {
    const auto xml = to_xml_checked(c.value);
    ASSERT_TRUE(xml.has_value()) << c.name << ": " << xml.error().reason;
    std::ofstream(dir / (c.name + ".xml"), std::ios::binary) << *xml;
  }
  const std::string command = python() + " '" + TROVIA_SOURCE_DIR + "/tools/plist-fixtures/check_readback.py' '" +
                              dir.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace tethra::plist
