// The servers beside the simulated phone, spoken to by independent clients (curl, Python's
// plistlib): the developer files from nginx over every published address, and the signing
// server's answers. The client's own loading of the developer tools is tested against them too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace {

using sim_e2e::Json;
using sim_e2e::PhoneSim;
using sim_e2e::run_program;
namespace fs = std::filesystem;

// Starts the web and signing servers beside a simulated phone and talks to them with curl,
// checking both what comes back and what the servers recorded. The download tests fetch the
// developer files through the published addresses and compare contents, statuses and transfer
// encoding. The signing test builds a request with a Python script, posts it and compares the
// answer's opening and the problems noted. Each simulator keeps its own log, so counts are taken
// relative to an earlier size or from a fresh simulator.
constexpr const char* udid = "00008110-001C195E3A01801E";
// The part of udid after the dash, read as a hexadecimal number. The two must change together,
// because the signing server reports a problem when no phone has the ApECID it is sent.
constexpr std::uint64_t ecid = 0x001C195E3A01801E;

std::string one_phone(const Json& extra = Json::object()) {
  Json scenario = {{"devices", {{{"udid", udid}, {"device_id", 1}}}}, {"phones", {{udid, {{"name", "Ada"}}}}}};
  // Replaces whole top-level keys instead of merging into them, so an extra with its own phones
  // would drop Ada.
  scenario.update(extra);
  return scenario.dump();
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The HTTP status of a GET (redirects followed), the body saved to out.
std::string fetch(const PhoneSim& sim, const std::string& url, const fs::path& out) {
  // Because the body goes to a file, standard output holds only the status, which after redirects
  // is that of the last response. Without an option to fail on HTTP errors, curl stays quiet on a
  // 404 or 503, so the empty err check still holds for those.
  auto run = run_program({"/usr/bin/curl", "-sS", "-L", "--cacert", sim.servers()["ca_file"], "-o", out.string(),
                          "-w", "%{http_code}", url},
                         {});
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST(DeveloperServers, ServeTheFilesAtEveryPublishedAddress) {
  PhoneSim sim(one_phone(), {.servers = true});
  const Json servers = sim.servers();
  const fs::path fixtures = sim_e2e::developer_fixtures();
  struct Case {
    std::string name;
    std::string address;
    std::vector<int> statuses;  // per file: the redirect's status first when there is one
    std::string encoding;
  };
  const Case cases[] = {
      {"http", "ddi_url", {200}, ""},
      {"https", "ddi_url_https", {200}, ""},
      {"redirect", "ddi_url_redirect", {302, 200}, ""},
      {"redirect to https", "ddi_url_to_https", {301, 200}, ""},
      {"chunked", "ddi_url_chunked", {200}, "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The download log keeps growing from one address to the next, so each case counts from here.
    std::size_t before = sim.downloads().size();
    for (const char* file : {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"}) {
      SCOPED_TRACE(file);
      fs::path out = sim.dir() / file;
      EXPECT_EQ(fetch(sim, servers[c.address].get<std::string>() + "/" + file, out), "200");
      if (std::string(file) == "Image.dmg") {
        auto digest = run_program({"/usr/bin/sha384sum", out.string()}, {});
        // sha384sum prints 96 hexadecimal digits, four bits each, and then the file name.
        EXPECT_EQ(digest.out.substr(0, 96), servers["image_sha384"]);
        EXPECT_EQ(fs::file_size(out), servers["image_size"].get<std::uintmax_t>());
      } else {
        EXPECT_EQ(read(out), read(fixtures / file));
      }
    }
    std::vector<Json> seen = sim.downloads();
    // A redirect is logged as a request of its own: three files with statuses {302, 200} add six
    // entries. The remainder below picks the expected one, so the fourth entry, at offset 3, gives
    // 3 % 2 = 1 and must be a 200.
    ASSERT_EQ(seen.size(), before + 3 * c.statuses.size());
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["status"], c.statuses[(i - before) % c.statuses.size()]);
      if (seen[i]["status"] == 200) {
        EXPECT_EQ(seen[i]["transfer_encoding"], c.encoding);
      }
    }
  }
}

TEST(DeveloperServers, AnswerTheStatusesAScenarioGives) {
  PhoneSim sim(one_phone({{"developer_files",
                           {{"missing", {"BuildManifest.plist"}}, {"status", {{"Image.dmg.trustcache", 503}}}}}}),
               {.servers = true});
  for (const char* address : {"ddi_url", "ddi_url_chunked"}) {
    SCOPED_TRACE(address);
    std::string base = sim.servers()[address];
    EXPECT_EQ(fetch(sim, base + "/BuildManifest.plist", sim.dir() / "m"), "404");
    EXPECT_EQ(fetch(sim, base + "/Image.dmg.trustcache", sim.dir() / "t"), "503");
    // The image has no entry in the scenario and shows that the other files are unaffected.
    EXPECT_EQ(fetch(sim, base + "/Image.dmg", sim.dir() / "i"), "200");
  }
}

// A personalization request for the scenario's phone, as a host builds it from the phone's
// answers and the build manifest; change names keys to replace.
fs::path tss_request(const PhoneSim& sim, const Json& change) {
  fs::path out = sim.dir() / "tss-request.plist";
  // The temporary stream is closed at the end of this statement, so the script finds the complete
  // file.
  std::ofstream(sim.dir() / "change.json") << change.dump();
  // The quoted 'PY' keeps the shell from expanding $data inside the script. Trusted manifest
  // entries are copied without their Info, and get an empty Digest if they have none. In change,
  // an object stands for bytes in base64, which JSON can't hold directly; other values are used as
  // they are.
  const std::string script = "python3 - '" + (sim_e2e::developer_fixtures() / "BuildManifest.plist").string() + "' '" +
                             (sim.dir() / "change.json").string() + "' '" + out.string() + "' " +
                             std::to_string(ecid) + R"( <<'PY'
import base64, json, plistlib, sys, uuid
manifest = plistlib.load(open(sys.argv[1], 'rb'))
board, chip = 8, 0x8110
identity = next(i for i in manifest['BuildIdentities']
                if int(i.get('ApBoardID', '-1'), 16) == board and int(i.get('ApChipID', '-1'), 16) == chip)
r = {'@HostPlatformInfo': 'mac', '@VersionInfo': 'libauthinstall-1033.0.2', '@UUID': str(uuid.uuid4()).upper(),
     'Ap,SikaFuse': 0, '@ApImg4Ticket': True, '@BBTicket': True, 'ApBoardID': board, 'ApChipID': chip,
     'ApECID': int(sys.argv[4]), 'ApProductionMode': True, 'ApSecurityDomain': 1, 'ApSecurityMode': True,
     'UID_MODE': False, 'ApNonce': base64.b64decode('q83vASNFZ4mrze8BI0VniavN7wE='), 'SepNonce': bytes(20)}
for key, item in identity['Manifest'].items():
    if isinstance(item, dict) and isinstance(item.get('Info'), dict) and item.get('Trusted') is True:
        r[key] = {k: v for k, v in item.items() if k != 'Info'}
        r[key].setdefault('Digest', b'')
for key, value in json.load(open(sys.argv[2])).items():
    r[key] = base64.b64decode(value['$data']) if isinstance(value, dict) else value
open(sys.argv[3], 'wb').write(plistlib.dumps(r, sort_keys=False))
PY
)";
  // Also fails when no build identity matches the board and chip, since next() then raises an
  // exception and Python exits with an error.
  EXPECT_EQ(std::system(script.c_str()), 0);
  return out;
}

TEST(DeveloperServers, SigningServerAnswersATicketOnlyForWhatAHostMustSend) {
  struct Case {
    std::string name;
    Json scenario;
    Json change;
    std::string user_agent;
    std::string answer_start;
    std::vector<std::string> problems;
  };
  const std::string success = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml";
  // Where the answer ends at "STATUS=94&", the message is left open and the problems list tells
  // what was wrong. The refusing server expects no problems, because its status comes from the
  // scenario and not from the request.
  const Case cases[] = {
      {"a host's request", Json::object(), Json::object(), "InetURL/1.0", success, {}},
      {"another user agent", Json::object(), Json::object(), "curl", "STATUS=94&MESSAGE=User-Agent", {"User-Agent"}},
      {"a stale nonce", Json::object(), {{"ApNonce", {{"$data", "AAAA"}}}}, "InetURL/1.0", "STATUS=94&",
       {"ApNonce is {\"$data\":\"AAAA\"}"}},
      {"another phone", Json::object(), {{"ApECID", 7}}, "InetURL/1.0", "STATUS=94&", {"no phone has this ApECID"}},
      {"a refusing server",
       {{"tss", {{"status", 94}, {"message", "This device isn't eligible for the requested build."}}}},
       Json::object(), "InetURL/1.0", "STATUS=94&MESSAGE=This device isn't eligible for the requested build.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneSim sim(one_phone(c.scenario), {.servers = true});
    fs::path body = tss_request(sim, c.change);
    // --data-binary posts the plist unchanged, where plain -d would strip its line breaks.
    auto run = run_program({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Cache-Control: no-cache", "-H",
                            "Content-type: text/xml; charset=\"utf-8\"", "-A", c.user_agent, "--data-binary",
                            "@" + body.string(), sim.servers()["tss_url"]},
                           {});
    EXPECT_TRUE(run.out.starts_with(c.answer_start)) << run.out;
    if (c.answer_start == success) {
      EXPECT_NE(run.out.find("<key>ApImg4Ticket</key>"), std::string::npos);
    }
    auto requests = sim.requests("tss");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["problems"], Json(c.problems));
    // Recorded in the order the host wrote the keys.
    auto keys = requests[0]["request"].items().begin();
    EXPECT_EQ(keys.key(), "@HostPlatformInfo");
  }
}

}  // namespace
