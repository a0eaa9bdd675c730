#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plist_test_support.hpp"
#include "tethra/plist/plist.hpp"

namespace tethra::plist {
namespace {

using testing::bytes_of;
using testing::equivalent;
using testing::read_file;

constexpr std::string_view xml_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string document(std::string_view body) { return std::string(xml_header) + std::string(body) + "</plist>\n"; }

TEST(PlistXmlWriter, StartSessionRequestByteForByte) {
  const Dictionary request{{"Label", "trovia"}, {"Request", "StartSession"}, {"HostID", "H"}, {"SystemBUID", "B"}};
  EXPECT_EQ(to_xml(request),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>trovia</string>\n"
            "\t<key>Request</key>\n"
            "\t<string>StartSession</string>\n"
            "\t<key>HostID</key>\n"
            "\t<string>H</string>\n"
            "\t<key>SystemBUID</key>\n"
            "\t<string>B</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// plistlib lays documents out as Apple does; where it spells a value the same way (all but
// reals), our output must be its output, byte for byte.
TEST(PlistXmlWriter, SameBytesAsPlistlib) {
  const std::string dir = std::string(TROVIA_TEST_DATA_DIR) + "/plist/";
  for (const char* name : {"request", "integers", "strings", "data", "dates", "nested", "key_order", "long_array"}) {
    SCOPED_TRACE(name);
    const auto file = read_file(dir + name + ".xml");
    const auto value = parse(file);
    ASSERT_TRUE(value.has_value()) << value.error().reason;
    EXPECT_EQ(to_xml(*value), std::string(file.begin(), file.end()));
  }
}

TEST(PlistXmlWriter, ElementSpellings) {
  struct Case {
    std::string name;
    Value value;
    std::string body;
  };
  const Case cases[] = {
      {"true", true, "<true/>\n"},
      {"false", false, "<false/>\n"},
      {"negative integer", std::numeric_limits<std::int64_t>::min(), "<integer>-9223372036854775808</integer>\n"},
      {"unsigned integer", std::numeric_limits<std::uint64_t>::max(), "<integer>18446744073709551615</integer>\n"},
      {"integral real", 1.0, "<real>1</real>\n"},
      {"fraction", 0.1, "<real>0.1</real>\n"},
      {"negative zero", -0.0, "<real>-0</real>\n"},
      {"large real", 1e300, "<real>1e+300</real>\n"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "<real>nan</real>\n"},
      {"infinity", std::numeric_limits<double>::infinity(), "<real>+infinity</real>\n"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "<real>-infinity</real>\n"},
      {"escaped string", "a<b&c>d \"q\" 'a'", "<string>a&lt;b&amp;c&gt;d \"q\" 'a'</string>\n"},
      {"carriage return survives reading", "a\r\nb", "<string>a&#13;\nb</string>\n"},
      {"empty string", "", "<string></string>\n"},
      {"escaped key", Dictionary{{"<&>", 1}}, "<dict>\n\t<key>&lt;&amp;&gt;</key>\n\t<integer>1</integer>\n</dict>\n"},
      {"empty dict", Dictionary{}, "<dict/>\n"},
      {"empty array", Array{}, "<array/>\n"},
      {"nested empties", Array{Array{}, Dictionary{}}, "<array>\n\t<array/>\n\t<dict/>\n</array>\n"},
      {"date", Date{819105801.75}, "<date>2026-12-16T09:23:21Z</date>\n"},
      {"date before the reference", Date{-0.5}, "<date>2000-12-31T23:59:59Z</date>\n"},
      {"uid", Uid{7}, "<dict>\n\t<key>CF$UID</key>\n\t<integer>7</integer>\n</dict>\n"},
      {"empty data", Data{}, "<data>\n</data>\n"},
      {"data", Data{'a', 'b', 'c', 'd'}, "<data>\nYWJjZA==\n</data>\n"},
      // At two levels the lines hold 60 characters: 45 bytes each. The inner array is named as a
      // Value: clang reads Array{Array{...}} as a copy of the inner array, GCC as an array holding it.
      {"data lines narrow with depth", Array{Value{Array{Data(46, 0)}}},
       "<array>\n\t<array>\n\t\t<data>\n\t\t" + std::string(60, 'A') + "\n\t\tAA==\n\t\t</data>\n\t</array>\n</array>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto xml = to_xml_checked(c.value);
    ASSERT_TRUE(xml.has_value()) << xml.error().reason;
    EXPECT_EQ(*xml, document(c.body));
  }
}

TEST(PlistXmlWriter, RefusesWhatWouldNotReadBack) {
  using Kind = WriteError::Kind;
  struct Case {
    std::string name;
    Value value;
    Kind kind;
  };
  const Case cases[] = {
      {"invalid UTF-8 string", "ab\xFF", Kind::InvalidUtf8},
      {"truncated sequence", "\xC3", Kind::InvalidUtf8},
      {"overlong encoding", "\xC0\xAF", Kind::InvalidUtf8},
      {"encoded surrogate", "\xED\xA0\x80", Kind::InvalidUtf8},
      {"invalid UTF-8 key", Dictionary{{"\x80", 1}}, Kind::InvalidUtf8},
      {"control character", "a\x01", Kind::Unrepresentable},
      {"nul", std::string("a\0b", 3), Kind::Unrepresentable},
      {"non-character U+FFFE", "\xEF\xBF\xBE", Kind::Unrepresentable},
      {"date after year 9999", Date{1e300}, Kind::Unrepresentable},
      {"date before year 1", Date{-63113904001}, Kind::Unrepresentable},
      {"date nan", Date{std::numeric_limits<double>::quiet_NaN()}, Kind::Unrepresentable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto xml = to_xml_checked(Array{c.value});
    ASSERT_FALSE(xml.has_value());
    EXPECT_EQ(xml.error().kind, c.kind);
    EXPECT_FALSE(xml.error().reason.empty());
    // The unchecked writer still makes a document that a reader accepts.
    EXPECT_TRUE(parse(bytes_of(to_xml(Array{c.value}))).has_value());
  }
}

TEST(PlistXmlWriter, UncheckedWriterReplacesBadText) {
  EXPECT_EQ(to_xml("a\xFF" "b\x01"), document("<string>a\xEF\xBF\xBD" "b\xEF\xBF\xBD</string>\n"));
}

// Reader cases: a body inside <plist>, and the value it must give.
struct ReadCase {
  std::string name;
  std::string body;
  Value expected;
};

TEST(PlistXmlReader, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  const ReadCase cases[] = {
      {"decimal", "<integer>42</integer>", 42},
      {"white space around an integer", "<integer> \n-7\t</integer>", -7},
      {"plus sign", "<integer>+5</integer>", 5},
      {"minus zero is zero", "<integer>-0</integer>", 0},
      {"hexadecimal", "<integer>0xFF</integer>", 255},
      {"largest unsigned", "<integer>18446744073709551615</integer>", std::numeric_limits<std::uint64_t>::max()},
      {"largest unsigned in hex", "<integer>0xffffffffffffffff</integer>", std::numeric_limits<std::uint64_t>::max()},
      {"most negative", "<integer>-9223372036854775808</integer>", std::numeric_limits<std::int64_t>::min()},
      {"real", "<real>-1.25</real>", -1.25},
      {"integral real", "<real>3</real>", 3.0},
      {"exponent", "<real>1e-5</real>", 1e-5},
      {"smallest subnormal", "<real>4.9406564584124654e-324</real>", 0x0.0000000000001p-1022},
      {"largest subnormal", "<real>2.2250738585072009e-308</real>", 0x0.fffffffffffffp-1022},
      {"largest real", "<real>1.7976931348623157e308</real>", 0x1.fffffffffffffp+1023},
      {"17 digits", "<real>0.10000000000000001</real>", 0.1},
      {"Apple's infinity", "<real>+infinity</real>", inf},
      {"Apple's minus infinity", "<real>-infinity</real>", -inf},
      {"Python's infinity", "<real>inf</real>", inf},
      {"nan", "<real>nan</real>", std::numeric_limits<double>::quiet_NaN()},
      {"true", "<true/>", true},
      {"false written open", "<false></false>", false},
      {"string with entities", "<string>&lt;a&gt; &amp; &#x41;&#66;</string>", "<a> & AB"},
      {"white space kept", "<string> \t </string>", " \t "},
      {"carriage return by reference", "<string>a&#13;\nb\r\nc</string>", "a\r\nb\nc"},
      {"CDATA", "<string><![CDATA[<raw>]]></string>", "<raw>"},
      {"comment splits text", "<string>a<!-- note -->b</string>", "ab"},
      {"empty string", "<string/>", ""},
      {"date", "<date>2026-12-16T09:23:21Z</date>", Date{819105801}},
      {"date of year and month only", "<date>2001-02Z</date>", Date{31 * 86400}},
      {"leap day", "<date>2024-02-29T00:00:00Z</date>", Date{730857600}},
      {"base64 over lines", "<data>\n\tYWJj\n\tZA==\n\t</data>", Data{'a', 'b', 'c', 'd'}},
      {"base64 one pad", "<data>YWI=</data>", Data{'a', 'b'}},
      {"empty data", "<data></data>", Data{}},
      {"empty dict", "<dict/>", Dictionary{}},
      {"empty array", "<array></array>", Array{}},
      {"duplicate key: last value, first place",
       "<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer><key>a</key><integer>3</integer></dict>",
       Dictionary{{"a", 3}, {"b", 2}}},
      {"UID", "<dict><key>CF$UID</key><integer>9</integer></dict>", Uid{9}},
      {"CF$UID beside another key stays a dictionary",
       "<dict><key>CF$UID</key><integer>9</integer><key>x</key><true/></dict>",
       Dictionary{{"CF$UID", 9}, {"x", true}}},
      {"unicode", "<string>\xE6\x97\xA5\xF0\x9F\x98\x80</string>", "\xE6\x97\xA5\xF0\x9F\x98\x80"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(bytes_of(document(c.body + "\n")));
    ASSERT_TRUE(value.has_value()) << value.error().reason;
    EXPECT_TRUE(equivalent(*value, c.expected)) << to_debug_string(*value);
  }
}

TEST(PlistXmlReader, DocumentForms) {
  struct Case {
    std::string name;
    std::string xml;
  };
  const Case cases[] = {
      {"bare root element", "<dict><key>k</key><string>v</string></dict>"},
      {"plist without declarations", "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>"},
      {"byte order mark", "\xEF\xBB\xBF<plist><dict><key>k</key><string>v</string></dict></plist>"},
      {"comments around", "<!-- a --><plist><!-- b --><dict><key>k</key><string>v</string></dict></plist>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(bytes_of(c.xml));
    ASSERT_TRUE(value.has_value()) << value.error().reason;
    EXPECT_EQ(*value, Value(Dictionary{{"k", "v"}}));
  }
}

TEST(PlistXmlReader, RejectsMalformedDocuments) {
  struct Case {
    std::string name;
    std::string xml;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"not XML", "hello"},
      {"unclosed element", "<plist><dict></plist>"},
      {"empty plist", "<plist></plist>"},
      {"two values", "<plist><true/><false/></plist>"},
      {"text in plist", "<plist>x<true/></plist>"},
      {"two roots", "<true/><false/>"},
      {"unknown element", "<plist><null/></plist>"},
      {"key outside dict", "<plist><key>a</key></plist>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>"},
      {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"text in dict", "<plist><dict>x<key>a</key><true/></dict></plist>"},
      {"text in array", "<plist><array>x</array></plist>"},
      {"element in string", "<plist><string>a<b/></string></plist>"},
      {"integer not a number", "<plist><integer>12a</integer></plist>"},
      {"empty integer", "<plist><integer></integer></plist>"},
      {"integer above unsigned range", "<plist><integer>18446744073709551616</integer></plist>"},
      {"integer below signed range", "<plist><integer>-9223372036854775809</integer></plist>"},
      {"integer with two signs", "<plist><integer>+-1</integer></plist>"},
      {"real not a number", "<plist><real>1.2.3</real></plist>"},
      {"real with two signs", "<plist><real>+-1</real></plist>"},
      {"real out of range", "<plist><real>1e999</real></plist>"},
      {"real rounding to zero", "<plist><real>1e-400</real></plist>"},
      {"real in hexadecimal", "<plist><real>0x1p3</real></plist>"},
      {"real with a blank inside", "<plist><real>- 1</real></plist>"},
      {"text in true", "<plist><true>yes</true></plist>"},
      {"date without Z", "<plist><date>2026-12-16T09:23:21</date></plist>"},
      {"date with junk", "<plist><date>2026-12-16T09:23:21Zjunk</date></plist>"},
      {"date month 13", "<plist><date>2026-13-01T00:00:00Z</date></plist>"},
      {"date February 30", "<plist><date>2026-02-30T00:00:00Z</date></plist>"},
      {"date hour 24", "<plist><date>2026-01-01T24:00:00Z</date></plist>"},
      {"date short field", "<plist><date>2026-1-01T00:00:00Z</date></plist>"},
      {"base64 bad character", "<plist><data>YW*j</data></plist>"},
      {"base64 wrong length", "<plist><data>YWJ</data></plist>"},
      {"base64 after padding", "<plist><data>YQ==YQ==</data></plist>"},
      {"base64 too much padding", "<plist><data>Y===</data></plist>"},
      {"invalid UTF-8 string", "<plist><string>\xFF</string></plist>"},
      {"bytes after a NUL", std::string("<plist><true/></plist>\0<junk>", 29)},
      {"UTF-16", std::string("\xFF\xFE<\0t\0r\0u\0e\0/\0>\0", 16)},
      {"invalid UTF-8 key", "<plist><dict><key>\xC3</key><true/></dict></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(bytes_of(c.xml));
    ASSERT_FALSE(value.has_value()) << to_debug_string(*value);
    EXPECT_FALSE(value.error().reason.empty());
  }
}

TEST(PlistXmlReader, NestingIsBounded) {
  const auto nested = [](int depth) {
    std::string xml = "<plist>";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>";
  };
  EXPECT_TRUE(parse(bytes_of(nested(max_depth))).has_value());
  const auto too_deep = parse(bytes_of(nested(max_depth + 1)));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().reason.find("nesting"), std::string::npos);
  // Far deeper than the bound: refused without exhausting the stack.
  EXPECT_FALSE(parse(bytes_of(nested(100000))).has_value());
}

TEST(PlistDebugString, RendersOneEntryPerLine) {
  const Value v = Dictionary{{"Label", "trovia"},
                             {"List", Array{1, -2, 0.5, true}},
                             {"Blob", Data{0xde, 0xad}},
                             {"When", Date{0}},
                             {"Ref", Uid{3}},
                             {"Quote\n", "a\"b\x01"},
                             {"Empty", Dictionary{}}};
  EXPECT_EQ(to_debug_string(v),
            "{\n"
            "  \"Label\": \"trovia\",\n"
            "  \"List\": [\n"
            "    1,\n"
            "    -2,\n"
            "    0.5,\n"
            "    true,\n"
            "  ],\n"
            "  \"Blob\": data(2 bytes: dead),\n"
            "  \"When\": date(2001-01-01T00:00:00Z),\n"
            "  \"Ref\": uid(3),\n"
            "  \"Quote\\n\": \"a\\\"b\\x01\",\n"
            "  \"Empty\": {},\n"
            "}");
  std::string first_bytes;
  for (int i = 0; i < 32; ++i) first_bytes += "ab";
  EXPECT_EQ(to_debug_string(Data(40, 0xab)), "data(40 bytes: " + first_bytes + "...)");
}

TEST(PlistDebugString, OneLineFormKeepsEveryEntry) {
  const Value v = Dictionary{{"Label", "a\nb"}, {"List", Array{1, Array{}, Dictionary{{"x", true}}}}, {"Empty", Dictionary{}}};
  EXPECT_EQ(to_debug_line(v), R"({"Label": "a\nb", "List": [1, [], {"x": true}], "Empty": {}})");
}

}  // namespace
}  // namespace tethra::plist
