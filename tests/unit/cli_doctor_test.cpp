// The doctor's grammar, its step table, its report, and the hint that follows a failure at a
// terminal.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "cli/doctor.hpp"
#include "cli/hint.hpp"
#include "core/app_dir.hpp"
#include "core/doctor.hpp"

namespace trovia::cli {
namespace {

using Kind = tethra::TethraError::Kind;

// The flag counts only between the command word and the phone: {"doctor", "--json", "abc"} gives
// udid "abc" with json true, while {"doctor", "a", "--json"} gives no value. The command word is
// matched with its case, so "Doctor" is refused too.
TEST(DoctorGrammar, TakesAPhoneWithOrWithoutJson) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // An empty value marks a row that must be refused. Its json field is then never compared,
    // because those checks run only when a parser returned something.
    std::optional<std::string> udid;
    bool json;
  };
  const std::vector<Case> cases = {
      {"plain", {"doctor", "abc"}, "abc", false},
      {"json", {"doctor", "--json", "abc"}, "abc", true},
      {"json alone", {"doctor", "--json"}, std::nullopt, false},
      {"no phone", {"doctor"}, std::nullopt, false},
      {"two phones", {"doctor", "a", "b"}, std::nullopt, false},
      {"another flag", {"doctor", "--verbose", "a"}, std::nullopt, false},
      {"json after the phone", {"doctor", "a", "--json"}, std::nullopt, false},
      {"capitals", {"Doctor", "a"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doctor = parse_doctor(c.args);
    // This has to be an ASSERT: once both sides agree, a parsed doctor means that c.udid holds a
    // value, so the dereference below is valid.
    ASSERT_EQ(doctor.has_value(), c.udid.has_value());
    if (doctor) {
      EXPECT_EQ(doctor->udid, *c.udid);
      EXPECT_EQ(doctor->json, c.json);
    }
    // The grammar takes these forms through the doctor's parser and no other: each is a Doctor
    // or a usage failure, never one of the six commands.
    const auto command = parse_command(c.args);
    ASSERT_EQ(command.has_value(), c.udid.has_value());
    if (command) {
      // std::get throws on a variant that holds another alternative, so the kind is asserted
      // before the fields are read.
      ASSERT_TRUE(std::holds_alternative<Doctor>(*command));
      EXPECT_EQ(std::get<Doctor>(*command).udid, *c.udid);
      EXPECT_EQ(std::get<Doctor>(*command).json, c.json);
    }
  }
}

// A step can only build on one that runs before it; otherwise its "skipped" would depend on a
// step that has not run yet.
TEST(DoctorSteps, EachBuildsOnlyOnEarlierStepsAndHasItsOwnNames) {
  std::set<doctor::StepId> seen;
  std::set<std::string_view> keys, titles;
  for (const auto& step : doctor::steps()) {
    // The needs are looked up before the step's own id goes into the set, so a step that names
    // itself fails as well as one that names a later step. For the first step the set is still
    // empty, so its needs must be empty.
    for (auto need : step.needs) EXPECT_TRUE(seen.contains(need)) << step.key;
    // insert gives false in its second member when the value was already there, which turns each
    // of these three insertions into a check for duplicates.
    EXPECT_TRUE(seen.insert(step.id).second) << step.key;
    EXPECT_TRUE(keys.insert(step.key).second) << step.key;
    EXPECT_TRUE(titles.insert(step.title).second) << step.title;
    EXPECT_NE(step.check, nullptr);
  }
  EXPECT_EQ(doctor::steps().front().id, doctor::StepId::Daemon);
  EXPECT_EQ(doctor::steps().back().id, doctor::StepId::Services);
}

// Linux's text is the one the report has always printed; macOS runs usbmuxd itself.
TEST(DoctorSteps, UnreachableDaemonAdviceFitsTheSystem) {
  // The argument picks the wording, not the system the test was built on, so both texts are
  // checked wherever the test runs.
  EXPECT_EQ(doctor::unreachable_daemon_advice(false),
            "Start usbmuxd, or set USBMUXD_SOCKET_ADDRESS to the address it listens on (UNIX:/path or host:port).");
  EXPECT_EQ(doctor::unreachable_daemon_advice(true),
            "macOS runs usbmuxd itself: reconnect the phone, or set USBMUXD_SOCKET_ADDRESS to the address it "
            "listens on (UNIX:/path or host:port).");
}

// The status fills a column of eight characters: "ok" takes six spaces after it, "FAIL" four and
// "skipped" one. An empty detail drops the parentheses and a missing advice drops the colon, so
// the bare tunnel row ends right after its title.
TEST(DoctorReport, OneLinePerStepWithItsDetailAndAdvice) {
  // The first member of each row is its key, which the text report leaves out. The second row's
  // detail holds a line feed and an escape character; both must come out as visible text, or one
  // step would spread over two lines or steer the terminal.
  const std::vector<StepReport> steps = {
      {"a", "phone listed", StepStatus::Ok, "usb, wifi", std::nullopt},
      {"b", "lockdown session starts", StepStatus::Ok, "Ada\n\x1b[2J", std::nullopt},
      {"c", "iOS version", StepStatus::Fail, "17.2", "Update it."},
      {"d", "tunnel handshake", StepStatus::Skipped, "", std::nullopt},
      {"e", "location service listed", StepStatus::Fail, "", "Restart it."},
  };
  EXPECT_EQ(format_report_lines(steps),
            "ok      phone listed (usb, wifi)\n"
            "ok      lockdown session starts (Ada\\n\\x1b[2J)\n"
            "FAIL    iOS version (17.2): Update it.\n"
            "skipped tunnel handshake\n"
            "FAIL    location service listed: Restart it.\n");
}

TEST(DoctorReport, JsonHoldsTheFactsAndSurvivesANameThatIsNotUtf8) {
  doctor::Facts facts;
  facts.udid = "U";
  // The byte 0xFF never occurs in UTF-8, and nlohmann::json by default throws when it writes such
  // a string. The report must instead carry U+FFFD in its place, the bytes EF BF BD expected
  // below.
  facts.name = std::string("Ad\xff", 3);
  facts.connections = {ConnectionKind::Usb, ConnectionKind::Wifi};
  facts.ios_version = "17.4.1";
  facts.developer_mode = DeveloperMode::Off;
  const std::vector<StepReport> steps = {
      {"daemon", "usbmuxd daemon reachable", StepStatus::Ok, "UNIX:/x", std::nullopt},
      {"developer_mode", "Developer Mode", StepStatus::Fail, "off", "Turn it on."},
  };
  const std::string text = format_report_json(facts, steps);
  ASSERT_TRUE(text.ends_with("}\n"));
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["udid"], "U");
  EXPECT_EQ(report["name"], "Ad\xef\xbf\xbd");
  EXPECT_EQ(report["connections"], nlohmann::json({"usb", "wifi"}));
  EXPECT_EQ(report["ios_version"], "17.4.1");
  // Neither this fact nor mounted_images was set above. They are written as null, not left out:
  // report is const, and operator[] on a const object requires the key to exist.
  EXPECT_TRUE(report["product_type"].is_null());
  EXPECT_EQ(report["developer_mode"], "off");
  EXPECT_TRUE(report["mounted_images"].is_null());
  // One passed step is not enough: with developer_mode failed, the report as a whole is not ready.
  EXPECT_EQ(report["ready"], false);
  // Comparing the whole object also catches a key that is added or lost, which a check per key
  // would miss. Key order does not matter here, and the absent advice becomes null.
  EXPECT_EQ(report["steps"][0], nlohmann::json({{"step", "daemon"},
                                                {"title", "usbmuxd daemon reachable"},
                                                {"status", "ok"},
                                                {"detail", "UNIX:/x"},
                                                {"advice", nullptr}}));
  EXPECT_EQ(report["steps"][1]["status"], "fail");
  EXPECT_EQ(report["steps"][1]["advice"], "Turn it on.");
}

// The error alone decides whether there is a hint. If there is one, the cause, when kept, becomes
// its first sentence, with a capital and exactly one full stop, and the udid completes the
// command; without a udid the literal <udid> stands there.
TEST(FailureHint, FollowsOnlyTheFailuresThatNameNoCause) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::string_view> udid;
    std::optional<std::string> cause;
    std::optional<std::string> hint;
  };
  // The last three rows pass "kept" as a cause on purpose: the hint must be absent because of the
  // error, not because there was nothing to say. In the row with "a\nb" the line feed must appear
  // as a backslash and an n, which keeps the hint on one line.
  const std::vector<Case> cases = {
      {"socket with a cause", Error(tethra::TethraError::socket(std::make_error_code(std::errc::no_such_file_or_directory))),
       "U", "No usbmuxd daemon answers at UNIX:/x", "No usbmuxd daemon answers at UNIX:/x. Run trovia-cli doctor U to check every step."},
      {"a cause in lower case starts a sentence", Error(tethra::TethraError(Kind::UnexpectedResponse, "x")), "U",
       "the daemon holds no usable pairing record", "The daemon holds no usable pairing record. Run trovia-cli doctor U to check every step."},
      {"a cause that quotes a sentence keeps its one full stop",
       Error(tethra::TethraError::unexpected_response("TSS server responded with non-success status (x)")), "U",
       "the signing server refused: status 94, This device isn't eligible for the requested build.",
       "The signing server refused: status 94, This device isn't eligible for the requested build. Run trovia-cli "
       "doctor U to check every step."},
      {"a manifest without the phone's build", Error(tethra::TethraError(Kind::BadBuildManifest)), "U",
       "the cached developer disk image does not cover this iPhone (board 0x0C, chip 0x8160). Copy newer files.",
       "The cached developer disk image does not cover this iPhone (board 0x0C, chip 0x8160). Copy newer files. Run "
       "trovia-cli doctor U to check every step."},
      {"no cause kept", Error(tethra::TethraError::tls("alert")), "U", std::nullopt,
       "Run trovia-cli doctor U to check every step."},
      {"list names no phone", Error(tethra::TethraError::socket(std::make_error_code(std::errc::connection_refused))),
       std::nullopt, std::nullopt, "Run trovia-cli doctor <udid> to check every step."},
      {"a phone's text is escaped", Error(tethra::TethraError::http("x")), "a\nb", std::nullopt,
       "Run trovia-cli doctor a\\nb to check every step."},
      {"the trust sentence says what to do", Error(tethra::TethraError(Kind::InvalidHostID)), "U", "kept",
       std::nullopt},
      {"the time-out says what to do", Error(tethra::TethraError(Kind::Timeout)), "U", "kept", std::nullopt},
      {"a message of the core", Error::message("A route needs a start, an end and a speed."), "U", "kept",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two optionals are equal when both are empty or both hold equal text, so this one comparison
    // covers the rows with and without a hint.
    EXPECT_EQ(failure_hint(c.error, c.udid, c.cause), c.hint);
  }
}

// The lookup is taken through three states in order: only the former folder, both folders, then
// neither. Each state is built on the one before, so the steps cannot be reordered.
TEST(AppDirAsFound, FindsTheFormerFolderWithoutMovingIt) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const auto base = std::filesystem::temp_directory_path() / ("trovia-found-" + std::to_string(::getpid()));
  // A run that ended early may have left a folder under the same id; remove_all accepts a path
  // that does not exist.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "quillon");
  EXPECT_EQ(app_dir_detail::app_dir_found_under(base), base / "quillon");
  EXPECT_TRUE(std::filesystem::is_directory(base / "quillon"));
  // Finding the former folder must leave the disk as it was, with nothing renamed or created under
  // the new name.
  EXPECT_FALSE(std::filesystem::exists(base / "trovia"));
  std::filesystem::create_directories(base / "trovia");
  // With both folders present, the new name wins.
  EXPECT_EQ(app_dir_detail::app_dir_found_under(base), base / "trovia");
  std::filesystem::remove_all(base);
  // With neither present, the answer is still the path under the new name, so a caller cannot take
  // the result as proof that the folder exists.
  EXPECT_EQ(app_dir_detail::app_dir_found_under(base), base / "trovia");
}

}  // namespace
}  // namespace trovia::cli
