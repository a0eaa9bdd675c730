#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "asio_as_tuple.hpp"
#include "core/developer_mode.hpp"
#include "core/inventory.hpp"
#include "core/lowercase.hpp"
#include "core/phones.hpp"
#include "lockdown_test_support.hpp"

namespace trovia {
namespace {

using tethra::plist::Dictionary;
using tethra::test::Bytes;
using tethra::test::Script;
using tethra::usbmuxd::Connection;
using tethra::usbmuxd::UsbmuxdDevice;

const auto wifi_ip = asio::ip::make_address("192.168.1.20");

// The default ids differ between the three helpers, so devices with the same udid still compare
// unequal when their connection kinds differ.
UsbmuxdDevice usb(std::string udid, std::uint32_t id = 1) { return {Connection::usb(), std::move(udid), id}; }
UsbmuxdDevice network(std::string udid, std::uint32_t id = 2) { return {Connection::network(wifi_ip), std::move(udid), id}; }
UsbmuxdDevice unknown(std::string udid, std::uint32_t id = 3) { return {Connection::unknown("Bluetooth"), std::move(udid), id}; }

// Hands the shared fake to the code under test, so that the test can look at it afterwards.
class Forwarding final : public tethra::TethraProvider {
 public:
  explicit Forwarding(std::shared_ptr<tethra::test::FakeProvider> fake) : fake_(std::move(fake)) {}
  asio::awaitable<tethra::Result<tethra::Tethra>> connect(std::uint16_t port) override { return fake_->connect(port); }
  std::string label() const override { return fake_->label(); }
  asio::awaitable<tethra::Result<tethra::PairingFile>> get_pairing_file() override { return fake_->get_pairing_file(); }
  std::string describe() const override { return fake_->describe(); }

 private:
  std::shared_ptr<tethra::test::FakeProvider> fake_;
};

// What each phone answers on its two lockdown connections: the name first, then Developer Mode.
struct PhoneAnswers {
  Dictionary name;
  Dictionary developer_mode;
};

struct Inventory {
  std::vector<Phone> phones;
  std::map<std::string, std::shared_ptr<tethra::test::FakeProvider>> providers;
  std::map<std::string, std::vector<std::shared_ptr<Script>>> scripts;
  int providers_made = 0;
};

Inventory inventory_of(const std::vector<UsbmuxdDevice>& devices, const std::map<std::string, PhoneAnswers>& answers) {
  Inventory out;
  const ProviderFor provider_for = [&](const UsbmuxdDevice& device) -> std::unique_ptr<tethra::TethraProvider> {
    ++out.providers_made;
    const auto& a = answers.at(device.udid);
    auto& scripts = out.scripts[device.udid];
    scripts = {tethra::test::script_of(tethra::test::frame(a.name)),
               tethra::test::script_of(tethra::test::frame(a.developer_mode))};
    auto fake = std::make_shared<tethra::test::FakeProvider>(scripts);
    out.providers[device.udid] = fake;
    return std::make_unique<Forwarding>(fake);
  };
  out.phones = tethra::test::run(phones_from(devices, provider_for));
  return out;
}

// Complete answers for a phone whose two values can both be read without a pairing record.
const PhoneAnswers bob{{{"Value", "Bob"}}, {{"Value", true}}};
// A refusal makes the reader ask for the pairing record, which the fake counts and then fails to
// supply.
const Dictionary refused{{"Error", "GetProhibited"}};

TEST(PhonesInventory, ShortUdid) {
  struct Case {
    std::string udid;
    std::string expected;
  };
  // The last four characters are kept, and a shorter udid, even an empty one, comes back whole.
  const Case cases[] = {
      {"00008030-001A2B3C4D5E6F70", "6F70"}, {"abcde", "bcde"}, {"abcd", "abcd"}, {"ab", "ab"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udid);
    EXPECT_EQ(short_udid(c.udid), c.expected);
  }
  EXPECT_EQ(short_udid("00008030-001A2B3C4D5E6F70").size(), 4u);
}

TEST(PhonesInventory, NameAndModeReadInTheClear) {
  const auto inv = inventory_of({usb("udid-1")}, {{"udid-1", bob}});
  ASSERT_EQ(inv.phones.size(), 1u);
  const Phone& phone = inv.phones[0];
  EXPECT_EQ(phone.udid, "udid-1");
  EXPECT_EQ(phone.name, "Bob");
  EXPECT_EQ(phone.connection, ConnectionKind::Usb);
  EXPECT_EQ(phone.developer_mode, DeveloperMode::On);

  // One lockdown connection per value, no pairing record and no session.
  const auto& fake = *inv.providers.at("udid-1");
  EXPECT_EQ(fake.ports, (std::vector<std::uint16_t>{62078, 62078}));
  EXPECT_EQ(fake.pairing_file_reads, 0);
  const auto& scripts = inv.scripts.at("udid-1");
  EXPECT_EQ(tethra::test::written_frames(scripts[0]->written()),
            (std::vector<Dictionary>{{{"Label", "trovia"}, {"Request", "GetValue"}, {"Key", "DeviceName"}}}));
  EXPECT_EQ(tethra::test::written_frames(scripts[1]->written()),
            (std::vector<Dictionary>{{{"Label", "trovia"},
                                      {"Request", "GetValue"},
                                      {"Key", "DeveloperModeStatus"},
                                      {"Domain", "com.apple.security.mac.amfi"}}}));
}

TEST(PhonesInventory, ValuesThatCannotBeReadFallBack) {
  struct Case {
    std::string name;
    PhoneAnswers answers;
    std::string phone_name;
    DeveloperMode mode;
    int pairing_reads;
  };
  // The pairing record is asked for once for each value that has no Value entry in its reply,
  // hence 2 when both lack it. A Value of the wrong type counts as an answer: the name 7 leads to
  // the fallback name and the integer 1 to Unknown, both with 0 reads. An empty string is a proper
  // name and is not replaced.
  const Case cases[] = {
      {"refused without a pairing record", {refused, refused}, "iPhone 6F70", DeveloperMode::Unknown, 2},
      {"name not a string", {{{"Value", 7}}, {{"Value", false}}}, "iPhone 6F70", DeveloperMode::Off, 0},
      {"mode as the integer 1", {{{"Value", "Ann"}}, {{"Value", 1}}}, "Ann", DeveloperMode::Unknown, 0},
      {"no Value in the replies", {{{"Key", "DeviceName"}}, {{"Key", "x"}}}, "iPhone 6F70", DeveloperMode::Unknown, 2},
      {"empty name is still a name", {{{"Value", ""}}, {{"Value", true}}}, "", DeveloperMode::On, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const auto inv = inventory_of({usb(udid)}, {{udid, c.answers}});
    ASSERT_EQ(inv.phones.size(), 1u);
    EXPECT_EQ(inv.phones[0].name, c.phone_name);
    EXPECT_EQ(inv.phones[0].developer_mode, c.mode);
    EXPECT_EQ(inv.providers.at(udid)->pairing_file_reads, c.pairing_reads);
  }
}

TEST(PhonesInventory, UnreachableLockdownStillListsThePhone) {
  Inventory out;
  const ProviderFor refusing = [&](const UsbmuxdDevice&) -> std::unique_ptr<tethra::TethraProvider> {
    return std::make_unique<tethra::test::FakeProvider>(std::vector<std::shared_ptr<Script>>{});
  };
  const auto phones = tethra::test::run(phones_from({network("abcdef")}, refusing));
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].name, "iPhone cdef");
  EXPECT_EQ(phones[0].connection, ConnectionKind::Wifi);
  EXPECT_EQ(phones[0].developer_mode, DeveloperMode::Unknown);
}

TEST(PhonesInventory, OnePhonePerUdidUsbWinning) {
  struct Case {
    std::string name;
    std::vector<UsbmuxdDevice> devices;
    std::vector<std::pair<std::string, ConnectionKind>> expected;
    int providers_made;
  };
  // The count of providers shows that duplicates are settled before a provider is made: network
  // and usb entries for the same udid need one, not two. A device of unknown connection is left
  // out without a provider, and it does not block a later network entry with its udid.
  const Case cases[] = {
      {"network then usb", {network("a"), usb("a")}, {{"a", ConnectionKind::Usb}}, 1},
      {"usb then network", {usb("a"), network("a")}, {{"a", ConnectionKind::Usb}}, 1},
      {"network only", {network("a")}, {{"a", ConnectionKind::Wifi}}, 1},
      {"unknown skipped", {unknown("a")}, {}, 0},
      {"unknown then network", {unknown("a"), network("a")}, {{"a", ConnectionKind::Wifi}}, 1},
      {"two phones", {usb("a"), network("b")}, {{"a", ConnectionKind::Usb}, {"b", ConnectionKind::Wifi}}, 2},
      {"none", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers exist for both udids in every case, so one that is not listed does no harm.
    const auto inv = inventory_of(c.devices, {{"a", bob}, {"b", bob}});
    std::vector<std::pair<std::string, ConnectionKind>> got;
    for (const auto& p : inv.phones) got.emplace_back(p.udid, p.connection);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(inv.providers_made, c.providers_made);
  }
}

// Builds phones that differ in name and udid alone, sorts them in place and returns the names in
// their new order.
std::vector<std::string> sorted_names(std::vector<std::string> names) {
  std::vector<Phone> phones;
  for (auto& n : names) phones.push_back(Phone{"u" + n, n, ConnectionKind::Usb, DeveloperMode::Unknown});
  sort_for_display(phones);
  std::vector<std::string> out;
  for (auto& p : phones) out.push_back(p.name);
  return out;
}

TEST(PhonesInventory, SortedByLowerCaseNameStably) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  // Alice and alice are equal once lower-cased, so the first two cases differ just in input order
  // and the output keeps it. Lower-cased names are compared by their UTF-8 bytes: ä begins with
  // 0xc3 and b is 0x62, so ä comes last, and for the same reason Émile follows Zoe.
  const Case cases[] = {
      {"capital first", {"bob", "Alice", "alice"}, {"Alice", "alice", "bob"}},
      {"lower first", {"bob", "alice", "Alice"}, {"alice", "Alice", "bob"}},
      {"fallback names among others", {"iPhone 6F70", "Zed", "anna"}, {"anna", "iPhone 6F70", "Zed"}},
      {"accented capitals lower-cased", {"Émile", "eve", "Zoe"}, {"eve", "Zoe", "Émile"}},
      {"bytes, not locale", {"b", "ä", "a"}, {"a", "b", "ä"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted_names(c.input), c.expected);
  }
}

TEST(PhonesInventory, UnicodeLowerCase) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A capital sigma at the end of a word becomes the final form ς, but one that stands alone or
  // has letters after it becomes σ. The result may have more code points than the input, as with
  // İ, which turns into i and a combining dot. The literal with \xff is split in two because a hex
  // escape takes in all hex digits that follow, and B is one of them.
  const Case cases[] = {
      {"ascii", "iPhone OF Bob", "iphone of bob"},
      {"latin-1", "ÀÉÎÕÜ", "àéîõü"},
      {"greek word with final sigma", "ΟΔΟΣ", "οδος"},
      {"lone capital sigma", "Σ", "σ"},
      {"sigma inside a word", "ΣΑΣΑ", "σασα"},
      {"dotted capital I becomes two code points", "İ", "i\xcc\x87"},
      {"cyrillic", "ЖУК", "жук"},
      {"fullwidth", "ＡＢ", "ａｂ"},
      {"deseret outside the basic plane", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
      {"invalid bytes kept", "A\xff" "B", "a\xff" "b"},
      {"no case", "电话 123", "电话 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_unicode(c.text), c.expected);
  }
}

TEST(PhonesInventory, ChoosingOneDevice) {
  struct Case {
    std::string name;
    std::vector<UsbmuxdDevice> devices;
    std::string udid;
    std::optional<UsbmuxdDevice> expected;
  };
  // A USB device wins wherever it stands in the list, and otherwise the first match in the
  // daemon's order is taken. Unlike the phone list, this choice accepts an unknown connection. The
  // udid has to match exactly: case is not folded, a prefix is not enough and a trailing space is
  // not trimmed.
  const Case cases[] = {
      {"network first, usb second", {network("a", 2), usb("a", 1)}, "a", usb("a", 1)},
      {"network only", {network("a", 2)}, "a", network("a", 2)},
      {"unknown only", {unknown("a", 3)}, "a", unknown("a", 3)},
      {"unknown before network keeps daemon order", {unknown("a", 3), network("a", 2)}, "a", unknown("a", 3)},
      {"other case", {usb("ABC")}, "abc", std::nullopt},
      {"prefix", {usb("abcdef")}, "abc", std::nullopt},
      {"trailing space", {usb("abc")}, "abc ", std::nullopt},
      {"none", {}, "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_device(c.devices, c.udid), c.expected);
  }
}

// The real entry points against a daemon on a private socket, named through the settings.
class PhonesDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("trovia-phones-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "usbmuxd").string();
    settings_.usbmuxd_address = "UNIX:" + path_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves the device list on every connection and refuses every Connect.
  template <typename T>
  T with_daemon(Dictionary device_list, asio::awaitable<T> client) {
    asio::io_context io;
    std::filesystem::remove(path_);
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path_));
    auto serve = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tethra::test::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::array<std::uint8_t, 16> head{};
        auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(head), tethra::test::as_tuple(asio::use_awaitable));
        if (e1) continue;
        Bytes body(tethra::usbmuxd::decode_header(head).size - 16);
        auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(body), tethra::test::as_tuple(asio::use_awaitable));
        if (e2) continue;
        auto request = tethra::plist::parse(body);
        const auto* type = request->as<Dictionary>()->get_string("MessageType");
        requests.push_back(*type);
        const Bytes reply = tethra::test::muxer_reply(
            *type == "ListDevices" ? device_list : Dictionary{{"MessageType", "Result"}, {"Number", 3}});
        co_await asio::async_write(socket, asio::buffer(reply), tethra::test::as_tuple(asio::use_awaitable));
      }
    };
    return tethra::test::against(io, acceptor, serve(), std::move(client));
  }

  std::filesystem::path dir_;
  std::string path_;
  Settings settings_;
  std::vector<std::string> requests;
};

// Builds the reply to ListDevices with USB entries, so {5, "abc"} becomes DeviceID 5 with
// SerialNumber abc. With no devices the DeviceList key is still there and holds an empty array.
Dictionary device_list(std::initializer_list<std::pair<int, std::string>> usb_devices) {
  tethra::plist::Array list;
  for (const auto& [id, udid] : usb_devices) {
    list.push_back(Dictionary{{"DeviceID", id}, {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", udid}}}});
  }
  return Dictionary{{"DeviceList", list}};
}

TEST_F(PhonesDaemonTest, NoDeviceAttached) {
  const auto phones_result = with_daemon(device_list({}), phones(settings_));
  ASSERT_TRUE(phones_result);
  EXPECT_TRUE(phones_result->empty());

  const auto chosen = with_daemon(device_list({}), provider("abc", settings_));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().display(), "Can't reach the iPhone abc. Unlock it, or plug it in.");
}

TEST_F(PhonesDaemonTest, RevealOnAnUnknownPhoneIsUnreachable) {
  const auto revealed = with_daemon(device_list({{5, "abc"}}), reveal_developer_mode("ABC", settings_));
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().display(), "Can't reach the iPhone ABC. Unlock it, or plug it in.");
}

TEST_F(PhonesDaemonTest, PhoneWhoseLockdownIsRefusedIsListedWithFallbacks) {
  const auto phones_result = with_daemon(device_list({{5, "00008030-001A2B3C4D5E6F70"}}), phones(settings_));
  ASSERT_TRUE(phones_result);
  ASSERT_EQ(phones_result->size(), 1u);
  EXPECT_EQ((*phones_result)[0].name, "iPhone 6F70");
  EXPECT_EQ((*phones_result)[0].developer_mode, DeveloperMode::Unknown);
  EXPECT_EQ(requests, (std::vector<std::string>{"ListDevices", "Connect", "Connect"}));
}

TEST_F(PhonesDaemonTest, ProviderPicksTheDeviceWithoutContactingIt) {
  const auto chosen = with_daemon(device_list({{5, "abc"}, {6, "def"}}), provider("def", settings_));
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->label(), "trovia");
  EXPECT_NE((*chosen)->describe().find("device_id: 6"), std::string::npos);
  EXPECT_EQ(requests, std::vector<std::string>{"ListDevices"});
}

TEST_F(PhonesDaemonTest, NoDaemonIsADeviceError) {
  // Nothing listens on the socket path.
  const auto phones_result = tethra::test::run(phones(settings_));
  ASSERT_FALSE(phones_result);
  ASSERT_NE(phones_result.error().device(), nullptr);
  EXPECT_EQ(phones_result.error().display(), "device socket io failed");
}

TEST_F(PhonesDaemonTest, UnparsableDaemonAddressFailsClearly) {
  settings_.usbmuxd_address = "not an address";
  const auto chosen = tethra::test::run(provider("abc", settings_));
  ASSERT_FALSE(chosen);
  ASSERT_NE(chosen.error().device(), nullptr);
  EXPECT_EQ(chosen.error().device()->kind(), tethra::TethraError::Kind::AddrParseError);
  ASSERT_NE(chosen.error().cause(), nullptr);
  EXPECT_EQ(*chosen.error().cause(),
            "USBMUXD_SOCKET_ADDRESS is neither UNIX:/path nor host:port: no port: \"not an address\"");
}

// Two phones looked for at once through two settings, as serve looks for its phones: each failure
// keeps the cause of its own daemon, the one that could not be read and the one that is not there.
TEST_F(PhonesDaemonTest, TwoFailuresAtOnceKeepTheirOwnCauses) {
  Settings unreadable = settings_;
  unreadable.usbmuxd_address = "usbmuxd";
  asio::io_context io;
  std::optional<Result<std::unique_ptr<tethra::TethraProvider>>> missing, garbled;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { missing.emplace(co_await provider("abc", settings_)); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { garbled.emplace(co_await provider("def", unreadable)); }, asio::detached);
  io.run();
  ASSERT_TRUE(missing && garbled);
  ASSERT_FALSE(*missing);
  ASSERT_FALSE(*garbled);
  ASSERT_NE(missing->error().cause(), nullptr);
  ASSERT_NE(garbled->error().cause(), nullptr);
  EXPECT_EQ(*missing->error().cause(), "No usbmuxd daemon answers at UNIX:" + path_ +
                                           " (No such file or directory); USBMUXD_SOCKET_ADDRESS names another as "
                                           "UNIX:/path or host:port");
  EXPECT_EQ(*garbled->error().cause(),
            "USBMUXD_SOCKET_ADDRESS is neither UNIX:/path nor host:port: no port: \"usbmuxd\"");
}

}  // namespace
}  // namespace trovia
