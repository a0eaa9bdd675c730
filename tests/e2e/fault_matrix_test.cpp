// The phone and its surroundings failing at every step of `set` and of loading the developer
// tools: hanging up, answering garbage or far too much, never answering, the cache folder that
// cannot be written, the user interrupting. Whatever breaks, the tool must end with status 1 (or
// by the signal it was sent), one line on standard error, no sanitizer report, and a cache that
// holds only whole copies of the served files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "tethra/base/base64.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::ProgramOutput;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr const char* lockdown_mounter = "com.apple.mobile.mobile_image_mounter";
constexpr const char* shim_mounter = "com.apple.mobile.mobile_image_mounter.shim.remote";
constexpr const char* proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";
constexpr const char* location_service = "com.apple.coredevice.locationservice";
const std::string stopped_answering = "The iPhone stopped answering. Unlock it, or plug it in.\n";
const char* const developer_files[] = {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"};

bool root() { return ::geteuid() == 0; }

std::string base64(const std::string& bytes) {
  return tethra::bytes::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

// Wire pieces that no well-behaved peer sends. Each names the size it claims.
// usbmuxd: a 16-byte header (length, version 1, plist message 8, tag 1) claiming 2 GiB.
const std::string usbmuxd_huge = le32(0x80000000u) + le32(1) + le32(8) + le32(1);
// Lockdown framing: a 32-bit big-endian length of 2 GiB, then nothing.
const std::string plist_frame_huge = be32(0x80000000u);
// A frame that promises 64 bytes and brings 10 before the hang-up.
const std::string plist_frame_short = be32(64) + "<?xml vers";
// CDTunnel: the magic and a body length of 65535, then a few bytes of it.
const std::string cdtunnel_short = std::string("CDTunnel") + "\xff\xff" + "{\"type\":";
const std::string cdtunnel_not_json = std::string("CDTunnel") + std::string("\x00\x0b", 2) + "not json!!!";
// XPC: the magic, flags, a body of 2^40 bytes and a message id.
const std::string xpc_huge = le32(0x29b00b92u) + le32(1) + le64(std::uint64_t{1} << 40) + le64(0);
const std::string xpc_bad_magic = le32(0xdeadbeefu) + le32(1) + le64(0) + le64(0);
// XPC: a sound message frame around an object whose own magic is wrong.
const std::string xpc_object_bad_magic = le32(0x29b00b92u) + le32(1) + le64(8) + le64(0) + le32(0xdeadbeefu) + le32(5);
// HTTP/2: a DATA frame header on stream 1 that promises the largest payload a frame can have.
const std::string http2_huge_frame = std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9);
// HTTP/2: a SETTINGS frame whose SETTINGS_INITIAL_WINDOW_SIZE is above the largest window, 2^31-1.
const std::string http2_window_too_large =
    std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9) + std::string("\x00\x04\x80\x00\x00\x00", 6);

// XPC: a message whose object is arrays nested 1000 deep around a null.
std::string xpc_nested_arrays() {
  std::string object = le32(0x1000);
  for (int i = 0; i < 1000; ++i) object = le32(0xe000) + le32(static_cast<std::uint32_t>(4 + object.size())) + le32(1) + object;
  const std::string payload = le32(0x42133742u) + le32(5) + object;
  return le32(0x29b00b92u) + le32(1) + le64(payload.size()) + le64(0) + payload;
}

// HTTP/2: empty DATA frames on 1100 streams that the client never opened.
std::string http2_many_streams() {
  std::string frames;
  for (std::uint32_t id = 101; id < 101 + 2 * 1100; id += 2) frames += std::string(5, '\0') + be32(id);
  return frames;
}

// One USB phone with Developer Mode on; `phone` adds to or replaces its keys.
Json scenario(const Json& phone, const Json& top) {
  Json p = {{"name", "Ada"}, {"developer_mode", true}};
  if (phone.is_object()) p.update(phone);
  Json s = {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}}, {"phones", {{udid, p}}}};
  if (top.is_object()) s.update(top);
  return s;
}

// The same rule on both ways to the image mounter: a failure through lockdown alone is retried
// through the tunnel, so a fault that must reach the user is put on both.
Json both_mounters(const Json& rule) {
  return {{"services", {{lockdown_mounter, {{"rules", {rule}}}}, {shim_mounter, {{"rules", {rule}}}}}}};
}
Json mounter_rule(const char* command, const Json& fault) {
  Json rule = {{"match", {{"Command", command}}}};
  rule.update(fault);
  return rule;
}
// The upload through lockdown refused at once, so that the image goes up through the tunnel.
Json lockdown_upload_refused() {
  return {{"services", {{lockdown_mounter, {{"rules", {mounter_rule("ReceiveBytes", {{"close", true}})}}}}}}};
}
Json service(const char* name, const Json& knobs) { return {{"services", {{name, knobs}}}}; }
Json usbmuxd_rule(const Json& match, const Json& fault) {
  Json rule = {{"match", match}};
  rule.update(fault);
  return {{"usbmuxd", {{"rules", {rule}}}}};
}
Json lockdown_rule(const Json& match, const Json& fault) {
  Json rule = {{"match", match}};
  rule.update(fault);
  return {{"lockdown", {{"rules", {rule}}}}};
}
Json merged(Json a, const Json& b) {
  if (b.is_object()) a.update(b);
  return a;
}
const Json no_tools = {{"developer_tools", false}};

struct Case {
  std::string name;                 // the test's name: letters, digits and underscores
  Json phone;                       // merged into the phone's scenario object
  Json top;                         // merged into the scenario's top level (usbmuxd, tss, developer_files)
  std::string err;                  // the whole of standard error
  std::string address = "ddi_url";  // where the developer files come from (servers.json)
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The cache folder under a configuration folder.
using sim_e2e::cache_under;
using sim_e2e::cached_names;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file in the cache is one of the three, byte for byte as the web server serves it, or the
// start of one kept for the next run to resume, with its validator: no temporary file left behind.
void expect_only_whole_files(const PhoneSim& sim, const fs::path& config) {
  std::error_code ec;
  const fs::path served = sim.dir() / "servers" / "web" / "www" / "ddi";
  const auto known = [](std::string_view name) {
    return std::ranges::find(developer_files, name) != std::end(developer_files);
  };
  for (fs::directory_iterator it(cache_under(config), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".partial.validator")) {
      EXPECT_TRUE(known(name.substr(0, name.size() - 18))) << "unexpected file in the cache: " << name;
      continue;
    }
    if (name.ends_with(".partial")) {
      name.resize(name.size() - 8);
      EXPECT_TRUE(known(name)) << "unexpected file in the cache: " << it->path();
      if (known(name)) {
        EXPECT_TRUE(read_file(served / name).starts_with(read_file(it->path()))) << name << " partial";
      }
      continue;
    }
    EXPECT_TRUE(known(name)) << "unexpected file in the cache: " << name;
    if (!known(name)) continue;
    EXPECT_TRUE(read_file(it->path()) == read_file(served / name)) << name << " is not the served file";
  }
}

long line_count(const std::string& text) { return std::ranges::count(text, '\n'); }

struct Outcome {
  ProgramOutput output;
  Clock::duration took;
};

Outcome run_set(const PhoneSim& sim, const Case& c, std::map<std::string, std::string> env = {}) {
  auto developer = sim.developer_env(c.address);
  env.insert(developer.begin(), developer.end());
  const auto start = Clock::now();
  ProgramOutput output = sim.cli({"set", udid, "48.85", "2.35"}, env);
  return {std::move(output), Clock::now() - start};
}

void expect_one_line_failure(const Outcome& run, const std::string& err) {
  EXPECT_EQ(run.output.status, 1);
  EXPECT_EQ(line_count(run.output.err), 1) << run.output.err;
  EXPECT_EQ(run.output.err, err);
}

// ---------------------------------------------------------------------------------------------
// Hang-ups and malformed or oversized replies: each ends the command at once with its own line.

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, FailsAtOnceWithOneLine) {
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device";
  const Case& c = GetParam();
  PhoneSim sim(scenario(c.phone, c.top).dump(), {.servers = true});
  const Outcome run = run_set(sim, c);
  expect_one_line_failure(run, c.err);
  // Not the 60-second limit: the fault itself ended the command.
  EXPECT_LT(run.took, 45s);
  expect_only_whole_files(sim, sim.dir() / ".config");
}

// The lines that many steps share.
const std::string socket_failed = "device socket io failed\n";
const std::string no_plist = "io on plist\n";
const std::string frame_too_large = "unexpected response from device: property list frame too large\n";
const std::string http2_closed = "unexpected response from device: HTTP/2 connection closed by peer\n";
const std::string malformed_xpc = "malformed XPC message\n";

const Case fast_cases[] = {
    // usbmuxd
    {"usbmuxd_hangs_up_on_the_device_list",
     {},
     usbmuxd_rule({{"MessageType", "ListDevices"}}, {{"close", true}}),
     socket_failed},
    {"usbmuxd_answers_no_plist",
     {},
     usbmuxd_rule({{"MessageType", "ListDevices"}}, {{"body_text", "no plist"}}),
     no_plist},
    {"usbmuxd_claims_2_GiB",
     {},
     usbmuxd_rule({{"MessageType", "ListDevices"}}, {{"raw_base64", base64(usbmuxd_huge)}}),
     "unexpected response from device: usbmuxd reply size 2147483648 exceeds the limit of 16777216 bytes\n"},
    {"usbmuxd_hangs_up_on_the_pairing_record",
     {},
     usbmuxd_rule({{"MessageType", "ReadPairRecord"}}, {{"close", true}}),
     socket_failed},
    {"usbmuxd_hangs_up_on_connect", {}, usbmuxd_rule({{"MessageType", "Connect"}}, {{"close", true}}), socket_failed},
    {"usbmuxd_connects_and_hangs_up",
     {},
     usbmuxd_rule({{"MessageType", "Connect"}}, {{"close_after", true}}),
     socket_failed},
    // lockdown
    {"lockdown_hangs_up_on_start_session",
     lockdown_rule({{"Request", "StartSession"}}, {{"close", true}}),
     {},
     socket_failed},
    {"lockdown_hangs_up_on_start_service",
     lockdown_rule({{"Request", "StartService"}}, {{"close", true}}),
     {},
     socket_failed},
    {"lockdown_answers_no_plist",
     lockdown_rule({{"Request", "StartSession"}}, {{"body_text", "no plist"}}),
     {},
     no_plist},
    {"lockdown_claims_2_GiB",
     lockdown_rule({{"Request", "StartService"}}, {{"raw_base64", base64(plist_frame_huge)}}),
     {},
     frame_too_large},
    {"lockdown_frame_cut_short",
     lockdown_rule({{"Request", "StartService"}}, {{"raw_base64", base64(plist_frame_short)}, {"close_after", true}}),
     {},
     socket_failed},
    {"lockdown_tls_hangs_up", {{"lockdown", {{"tls_fault", "close"}}}}, {}, socket_failed},
    {"lockdown_tls_answers_garbage", {{"lockdown", {{"tls_fault", "garbage"}}}}, {}, socket_failed},
    // the services' TLS
    {"mounter_tls_hangs_up", service(lockdown_mounter, {{"tls_fault", "close"}}), {}, socket_failed},
    {"mounter_tls_answers_garbage", service(lockdown_mounter, {{"tls_fault", "garbage"}}), {}, socket_failed},
    {"proxy_tls_hangs_up", service(proxy_service, {{"tls_fault", "close"}}), {}, socket_failed},
    // the CDTunnel handshake
    {"tunnel_hangs_up_before_its_reply",
     service(proxy_service, {{"reply_bytes", ""}, {"close_after_handshake", true}}),
     {},
     socket_failed},
    {"tunnel_reply_cut_short",
     service(proxy_service, {{"reply_bytes", base64(cdtunnel_short)}, {"close_after_handshake", true}}),
     {},
     socket_failed},
    {"tunnel_reply_no_json",
     service(proxy_service, {{"reply_bytes", base64(cdtunnel_not_json)}}),
     {},
     "JSON serialization failed\n"},
    {"tunnel_mtu_below_ipv6_minimum",
     service(proxy_service, {{"reply_body",
                              {{"type", "serverHandshakeResponse"},
                               {"clientParameters", {{"address", "fd00::2"}, {"mtu", 100}}},
                               {"serverAddress", "fd00::1"},
                               {"serverRSDPort", 58783}}}}),
     {},
     "unexpected response from device: MTU 100 in CDTunnel handshake response is below IPv6's minimum of 1280\n"},
    {"tunnel_reply_bad_magic",
     service(proxy_service, {{"reply_bytes", base64(std::string("CDTunnex\x00\x02{}", 12))}}),
     {},
     "unexpected response from device: invalid CDTunnel magic in handshake response\n"},
    // TCP inside the tunnel
    {"tunnel_hangs_up_after_its_handshake",
     service(proxy_service, {{"close_after_handshake", true}}),
     {},
     "Software caused connection abort\n"},
    // HTTP/2 and XPC: service discovery and the location service
    {"rsd_hangs_up", {{"rsd", {{"close", true}}}}, {}, http2_closed},
    {"rsd_frame_of_16_MiB_then_hang_up",
     {{"rsd", {{"raw_base64", base64(http2_huge_frame)}, {"close", true}}}},
     {},
     http2_closed},
    {"rsd_initial_window_above_2_31",
     {{"rsd", {{"raw_base64", base64(http2_window_too_large)}, {"close", true}}}},
     {},
     "unexpected response from device: HTTP/2 SETTINGS_INITIAL_WINDOW_SIZE of 2147483648 is above 2147483647\n"},
    {"rsd_xpc_bad_magic", {{"rsd", {{"xpc_base64", base64(xpc_bad_magic)}}}}, {}, malformed_xpc},
    {"rsd_xpc_claims_1_TiB", {{"rsd", {{"xpc_base64", base64(xpc_huge)}}}}, {}, malformed_xpc},
    {"location_xpc_nested_1000_deep", service(location_service, {{"xpc_base64", base64(xpc_nested_arrays())}}), {},
     malformed_xpc},
    {"rsd_port_not_a_number",
     {{"rsd", {{"services", {{location_service, {{"Entitlement", "x"}, {"Port", "fifty"}, {"Properties", Json::object()}}}}}}}},
     {},
     "service not found\n"},
    {"location_names_too_many_streams",
     service(location_service, {{"raw_base64", base64(http2_many_streams())}}),
     {},
     "unexpected response from device: HTTP/2 peer named more than 1024 streams\n"},
    {"location_hangs_up", service(location_service, {{"close", true}}), {}, http2_closed},
    {"location_xpc_bad_magic", service(location_service, {{"xpc_base64", base64(xpc_bad_magic)}}), {}, malformed_xpc},
    {"location_xpc_object_bad_magic",
     service(location_service, {{"xpc_base64", base64(xpc_object_bad_magic)}}),
     {},
     "invalid XPC magic\n"},
    {"location_xpc_claims_1_TiB", service(location_service, {{"xpc_base64", base64(xpc_huge)}}), {}, malformed_xpc},
    // the image mounter
    {"mounter_hangs_up_on_the_image_list",
     both_mounters(mounter_rule("CopyDevices", {{"close", true}})),
     {},
     socket_failed},
    {"mounter_answers_no_plist", both_mounters(mounter_rule("CopyDevices", {{"body_text", "no plist"}})), {}, no_plist},
    {"mounter_claims_2_GiB",
     both_mounters(mounter_rule("CopyDevices", {{"raw_base64", base64(plist_frame_huge)}})),
     {},
     frame_too_large},
    {"mounter_hangs_up_on_the_upload",
     merged(no_tools, both_mounters(mounter_rule("ReceiveBytes", {{"close", true}}))),
     {},
     socket_failed},
    {"mounter_hangs_up_amid_the_image", merged(no_tools, {{"upload", {{"close_after", 300000}}}}), {}, socket_failed},
    {"mounter_hangs_up_amid_the_image_through_the_tunnel",
     merged(merged(no_tools, lockdown_upload_refused()), {{"upload", {{"close_after", 300000}}}}),
     {},
     socket_failed},
    {"mounter_hangs_up_on_the_mount",
     merged(no_tools, both_mounters(mounter_rule("MountImage", {{"close", true}}))),
     {},
     socket_failed},
    {"mounter_mount_answer_no_plist",
     merged(no_tools, both_mounters(mounter_rule("MountImage", {{"body_text", "no plist"}}))),
     {},
     no_plist},
    // the download
    {"download_cut_short",
     no_tools,
     {},
     "HTTP request failed: connection closed after 524288 of 1048576 HTTP body bytes\n",
     "ddi_url_cut"},
    {"download_answers_no_http",
     no_tools,
     {},
     "HTTP request failed: malformed HTTP status line: SSH-2.0-OpenSSH_9.2\n",
     "ddi_url_garbage"},
    {"download_head_never_ends",
     no_tools,
     {},
     "HTTP request failed: HTTP header block larger than 64 KiB\n",
     "ddi_url_huge_head"},
    {"download_claims_1_TiB",
     no_tools,
     {},
     "HTTP request failed: HTTP body of 1099511627776 bytes is larger than the limit of 1 GiB\n",
     "ddi_url_huge_body"},
    {"download_refused",
     no_tools,
     {{"developer_files", {{"status", {{"BuildManifest.plist", 500}}}}}},
     "Couldn't download Apple's developer files (BuildManifest.plist: HTTP 500). Check the internet connection.\n"},
    // the signing server
    {"tss_hangs_up",
     no_tools,
     {{"tss", {{"close", true}}}},
     "HTTP request failed: connection closed before HTTP headers were complete\n"},
    {"tss_answers_garbage",
     no_tools,
     {{"tss", {{"answer", "this is no answer"}}}},
     "unexpected response from device: TSS server responded with non-success status (this is no answer)\n"},
    // The status line is not looked at, only the body.
    {"tss_answers_http_500",
     no_tools,
     {{"tss", {{"http_status", 500}, {"answer", "<html>Internal Server Error</html>"}}}},
     "unexpected response from device: TSS server responded with non-success status (<html>Internal Server "
     "Error</html>)\n"},
    {"tss_ticket_no_plist",
     no_tools,
     {{"tss", {{"answer", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=not a plist"}}}},
     no_plist},
    {"tss_refuses",
     no_tools,
     {{"tss", {{"status", 94}, {"message", "bad request"}}}},
     "unexpected response from device: TSS server responded with non-success status (STATUS=94&MESSAGE=bad request)\n"},
};

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, ::testing::ValuesIn(fast_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Stalls: the peer keeps the connection open and says nothing. Only the 60-second limit ends
// these, with its own sentence; each case waits that minute, so they run under their own label.

class FaultMatrixSlow : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrixSlow, EndsAtTheTimeLimitWithOneLine) {
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device";
  const Case& c = GetParam();
  PhoneSim sim(scenario(c.phone, c.top).dump(), {.servers = true});
  const Outcome run = run_set(sim, c);
  expect_one_line_failure(run, stopped_answering);
  EXPECT_GE(run.took, 59s);
  EXPECT_LT(run.took, 75s);
  expect_only_whole_files(sim, sim.dir() / ".config");
}

const Json stall = {{"stall", true}};

const Case stall_cases[] = {
    {"usbmuxd", {}, usbmuxd_rule({{"MessageType", "ListDevices"}}, stall), ""},
    {"usbmuxd_connect", {}, usbmuxd_rule({{"MessageType", "Connect"}}, stall), ""},
    {"lockdown", lockdown_rule({{"Request", "StartSession"}}, stall), {}, ""},
    {"lockdown_tls", {{"lockdown", {{"tls_fault", "stall"}}}}, {}, ""},
    {"mounter_tls", service(lockdown_mounter, {{"tls_fault", "stall"}}), {}, ""},
    {"tunnel_handshake", service(proxy_service, {{"reply_bytes", ""}}), {}, ""},
    {"tcp_in_the_tunnel", service(proxy_service, {{"stall_after_packets", 3}}), {}, ""},
    {"rsd", {{"rsd", stall}}, {}, ""},
    {"location", service(location_service, stall), {}, ""},
    {"mounter_image_list", both_mounters(mounter_rule("CopyDevices", stall)), {}, ""},
    {"mounter_upload", merged(no_tools, {{"upload", {{"stall_after", 300000}}}}), {}, ""},
    {"mounter_upload_through_the_tunnel",
     merged(merged(no_tools, lockdown_upload_refused()), {{"upload", {{"stall_after", 300000}}}}),
     {},
     ""},
    {"mounter_mount", merged(no_tools, both_mounters(mounter_rule("MountImage", stall))), {}, ""},
    {"download", no_tools, {}, "", "ddi_url_stall"},
    {"tss", no_tools, {{"tss", stall}}, ""},
};

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrixSlow, ::testing::ValuesIn(stall_cases), case_name);

// ---------------------------------------------------------------------------------------------
// The cache on a file system that refuses writes or runs out of room.

// A small tmpfs over a folder for one test, taken away before the simulator's folder goes.
class Tmpfs {
 public:
  Tmpfs(const fs::path& where, const std::string& size, bool read_only) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("trovia-e2e", where.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

struct CacheCase {
  std::string name;
  std::string size;
  bool read_only;
  std::string err;
  std::vector<std::string> cached;  // the files that must be there afterwards, whole
  friend void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }
};

class CacheFaults : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheFaults, FailWithOneLineAndLeaveOnlyWholeFiles) {
  if (!root()) GTEST_SKIP() << "mounting a small file system needs root";
  const CacheCase& c = GetParam();
  PhoneSim sim(scenario(no_tools, {}).dump(), {.servers = true});
  const fs::path config = sim.dir() / "small";
  Tmpfs tmpfs(config, c.size, c.read_only);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";

  const Outcome run = run_set(sim, Case{c.name, {}, {}, ""}, {{"XDG_CONFIG_HOME", config.string()}});
  expect_one_line_failure(run, c.err);
  expect_only_whole_files(sim, config);
  EXPECT_EQ(cached_names(config), c.cached);
  EXPECT_TRUE(sim.events("upload").empty());
}

const CacheCase cache_cases[] = {
    {"read_only", "1m", true, "Read-only file system\n", {}},
    // Room for the image and its trust cache, not for the build manifest.
    {"full_amid_the_third_file", "1536k", false, "No space left on device\n", {"Image.dmg", "Image.dmg.trustcache"}},
    {"full_amid_the_image", "512k", false, "No space left on device\n", {}},
};

std::string cache_case_name(const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cache, CacheFaults, ::testing::ValuesIn(cache_cases), cache_case_name);

// A cache that holds every file needs no writing: a read-only one still serves.
TEST(CacheFaults, AReadOnlyCacheWithEveryFileStillLoadsTheTools) {
  if (!root()) GTEST_SKIP() << "mounting a small file system needs root";
  PhoneSim sim(scenario(no_tools, {}).dump(), {.servers = true});
  const fs::path config = sim.dir() / "small";
  Tmpfs tmpfs(config, "4m", false);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::create_directories(config / "trovia");
  fs::copy(sim.dir() / "servers" / "web" / "www" / "ddi", cache_under(config));
  ASSERT_EQ(::mount(nullptr, config.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m"), 0);

  const Outcome run = run_set(sim, Case{"cached", {}, {}, ""}, {{"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(run.output.err, "Loaded the developer tools on the iPhone.\n");
  EXPECT_EQ(run.output.status, 0);
  EXPECT_TRUE(sim.downloads().empty());
  EXPECT_EQ(sim.events("upload").at(0)["sha384"], sim.servers()["image_sha384"]);
}

// A cached file whose reading never ends (a named pipe without a writer) holds a thread of the
// blocking pool for good: the time limit must end the command all the same.
TEST(CacheFaultsSlow, ACachedFileThatNeverReadsEndsAtTheTimeLimit) {
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device";
  PhoneSim sim(scenario(no_tools, {}).dump(), {.servers = true});
  const fs::path config = sim.dir() / ".config";
  fs::create_directories(cache_under(config));
  ASSERT_EQ(::mkfifo((cache_under(config) / "Image.dmg").c_str(), 0600), 0);

  const Outcome run = run_set(sim, Case{"fifo", {}, {}, ""});
  expect_one_line_failure(run, stopped_answering);
  EXPECT_GE(run.took, 59s);
  EXPECT_LT(run.took, 75s);
  EXPECT_TRUE(sim.downloads().empty());
}

// ---------------------------------------------------------------------------------------------
// Ctrl-C or a termination request while the files come down or the image goes up: the process
// ends at once, by the signal's own default action, with nothing written on standard error and
// nothing under a final name that is not whole; the next run picks up from what is there, the
// download from where it stopped.

// What a download cut short leaves for the next run.
const std::vector<std::string> partial_image = {"Image.dmg.partial", "Image.dmg.partial.validator"};

struct InterruptCase {
  std::string name;
  int signal;
  Json phone;
  Json top;
  std::string address;
  // The image mounter's command after which the slow part is under way.
  std::string command;
  // What the cache holds when the signal came: nothing while the image still comes down.
  std::vector<std::string> cached;
  friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

bool recorded(const PhoneSim& sim, const std::string& service, const std::string& command) {
  for (const auto& r : sim.requests("service")) {
    if (r["service"] == service && r["request"].value("Command", "") == command) return true;
  }
  return false;
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

TEST_P(Interrupted, EndsAtOnceAndKeepsOnlyWholeFiles) {
  if (!root()) GTEST_SKIP() << "the simulated phone needs root for its network namespace and TUN device";
  const InterruptCase& c = GetParam();
  PhoneSim sim(scenario(c.phone, c.top).dump(), {.servers = true});
  auto env = sim.developer_env(c.address);
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.socket_path();
  env["HOME"] = sim.dir().string();
  env["XDG_CONFIG_HOME"] = (sim.dir() / ".config").string();
  auto child = sim_e2e::detail::spawn({TROVIA_CLI_PATH, "set", udid, "48.85", "2.35"}, env);

  const auto deadline = Clock::now() + 40s;
  while (!recorded(sim, lockdown_mounter, c.command) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(recorded(sim, lockdown_mounter, c.command)) << "the client never got to " << c.command;
  // Well inside the slow part, which takes many seconds more.
  std::this_thread::sleep_for(1500ms);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the client ended before the signal";
  ::kill(child.pid, c.signal);
  const auto sent = Clock::now();
  pid_t done = 0;
  while ((done = ::waitpid(child.pid, &status, WNOHANG)) == 0 && Clock::now() - sent < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    ADD_FAILURE() << "the client outlived the signal by 5 s";
  }
  const std::string err = drain(child.err);
  drain(child.out);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status << ": " << err;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_EQ(err, "");
  expect_only_whole_files(sim, sim.dir() / ".config");
  EXPECT_EQ(cached_names(sim.dir() / ".config"), c.cached);
  for (const auto& upload : sim.events("upload"))
    EXPECT_LT(upload["received"], upload["size"]) << "the upload was over";

  // What the interrupted run left is a sound start: the next one loads the tools.
  const auto again = sim.cli({"set", udid, "48.85", "2.35"}, sim.developer_env());
  EXPECT_EQ(again.err, "Loaded the developer tools on the iPhone.\n");
  EXPECT_EQ(again.status, 0);
  expect_only_whole_files(sim, sim.dir() / ".config");
  if (c.cached == partial_image) {
    const auto asked = sim.downloads();
    const auto resumed = std::ranges::find_if(asked, [](const Json& d) { return d["status"] == 206; });
    ASSERT_NE(resumed, asked.end()) << "the next run did not resume the download";
    EXPECT_EQ((*resumed)["uri"], "/ddi/Image.dmg");
    EXPECT_TRUE((*resumed)["range"].get<std::string>().starts_with("bytes=")) << (*resumed)["range"];
  }
  const auto uploads = sim.events("upload");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads.back()["sha384"], sim.servers()["image_sha384"]);
}

// 1 MiB at 32 KiB/s: half a minute of download; at 128 KiB/s, eight seconds of upload.
const Json slow_download = {{"developer_files", {{"rate", 32768}}}};
const Json slow_upload = merged(no_tools, {{"upload", {{"rate", 131072}}}});

const std::vector<std::string> all_files = {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"};

const InterruptCase interrupt_cases[] = {
    {"sigint_during_the_download", SIGINT, no_tools, slow_download, "ddi_url_slow", "CopyDevices", partial_image},
    {"sigterm_during_the_download", SIGTERM, no_tools, slow_download, "ddi_url_slow", "CopyDevices", partial_image},
    {"sigint_during_the_upload", SIGINT, slow_upload, {}, "ddi_url", "ReceiveBytes", all_files},
    {"sigterm_during_the_upload", SIGTERM, slow_upload, {}, "ddi_url", "ReceiveBytes", all_files},
};

std::string interrupt_name(const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(interrupt_cases), interrupt_name);

}  // namespace
