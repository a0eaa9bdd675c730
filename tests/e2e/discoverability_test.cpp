// How a person finds the commands: the line after the usage text on a terminal, and the
// completion files of bash, zsh and fish, each loaded in its own shell and completing against a
// simulated phone.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

// POSIX leaves this declaration to the program; posix_spawn takes it below so that the child runs
// with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using sim_e2e::Json;
using sim_e2e::PhoneSim;

// Compared byte for byte, so a change to the client's wording has to be made here too.
const std::string usage_line =
    "usage: trovia-cli list | set <udid> <lat> <lon> | clear <udid> | reveal-developer-mode <udid> | "
    "route <udid> <speed> <lat,lon>... | wander <udid> <lat> <lon>\n";
const std::string more_line =
    "also: play <udid> <speed> <file> | preview <speed> <file> | preview-wander <lat> <lon> | "
    "list --json | hold <udid> <lat> <lon> [--every <seconds>] | joystick <udid> <lat> <lon> [<speed>] | "
    "serve [--listen <host>:<port>] | doctor [--json] <udid> | help | --version; see man trovia-cli\n";

// What one run left behind: the exit code, or -1 if a signal ended it, and the bytes from the pipe
// and from the terminal kept apart.
struct TerminalRun {
  int status = -1;
  std::string out;
  std::string terminal;
};

// Runs trovia-cli with standard error on a pseudo-terminal in raw mode (so that the bytes arrive
// as written) and standard output on a pipe.
TerminalRun run_with_terminal_stderr(std::vector<std::string> args) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  // Without raw mode the terminal's output processing would turn each "\n" into "\r\n", and the
  // exact comparisons would fail. It is set before the spawn, so it covers the first byte written.
  termios mode{};
  ::tcgetattr(terminal, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(terminal, TCSANOW, &mode);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // These actions run in the child. The copies that dup2 makes on 1 and 2 lose close-on-exec,
  // while the originals keep it and vanish at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, terminal, 2);
  // The program's path goes in before any pointer is taken: an insertion can move the strings and
  // leave the entries of argv dangling.
  args.insert(args.begin(), TROVIA_CLI_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so zero is the only success.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's own copies of the write ends are closed here as well. While it held them, the
  // pipe would never reach end of file nor the master EIO, and the loop below would run to its
  // deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start trovia-cli");

  // Both ends report the end once the program is gone: the pipe with end of file, the
  // terminal with EIO.
  TerminalRun run;
  // Both streams are drained in one loop, so the child cannot block on a full pipe while the test
  // waits on the terminal.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.terminal};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // `open` counts the streams that have not ended. The one-second poll timeout brings a silent
  // child back to the deadline check.
  for (int open = 2; open > 0 && std::chrono::steady_clock::now() < deadline;) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up may come alone, and only the read then shows
      // that the stream has ended.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // poll skips a negative descriptor. The real ones stay in out[0] and master, which are
        // closed after the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(UsageOnTerminal, NamesTheAddedCommandsAndTheManualPage) {
  // No command, one argument too many, a command in the wrong case, and --help with an extra word:
  // each is a usage failure with status 2.
  const std::vector<std::vector<std::string>> cases = {{}, {"list", "extra"}, {"SET", "a", "1", "2"}, {"--help", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = run_with_terminal_stderr(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.terminal, usage_line + more_line);
  }
}

// A person who types --help at a terminal gets what `help` prints, on standard output.
TEST(UsageOnTerminal, HelpOptionPrintsTheHelp) {
  const auto help = run_with_terminal_stderr({"help"});
  const auto option = run_with_terminal_stderr({"--help"});
  EXPECT_EQ(option.status, 0);
  EXPECT_EQ(option.terminal, "");
  EXPECT_EQ(option.out, help.out);
  // The leading newline and the trailing spaces pin each entry to the start of a line and to its
  // full form, so a mention inside a sentence does not match.
  for (const char* line : {"\n  preview-wander <lat> <lon>  ", "\n  doctor [--json] <udid>  ", "\n  play <udid> <speed> <file>  ",
                           "\n  TROVIA_DDI_URL  ", "\nThe manual page: man trovia-cli ("}) {
    EXPECT_NE(option.out.find(line), std::string::npos) << line;
  }
}

// ---- Completion

const std::string phone_a = "00008110-000A000000000011";
// The two UDIDs part at the seventh character, so the prefix "00008110" selects phone_a alone.
const std::string phone_b = "00008120-000B000000000022";

std::filesystem::path source_dir() { return TROVIA_SOURCE_DIR; }

// For bash and fish `completion` is the file itself; for zsh it is the folder that holds it.
struct Shell {
  const char* name;
  std::vector<std::string> driver;  // the shell and its driver script, before the completion file
  std::filesystem::path completion;
};

// The matches that `shell` offers for the last of `words` (the empty word: nothing typed yet),
// run in `folder` with `env`.
std::set<std::string> complete(const Shell& shell, const std::vector<std::string>& words,
                               const std::filesystem::path& folder, const std::map<std::string, std::string>& env) {
  // After -c and the script, sh takes the next argument as $0, here the folder, and the rest as
  // "$@". The quotes keep an empty last word as an argument of its own, and exec makes the exit
  // status that of the shell under test.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string()};
  argv.insert(argv.end(), shell.driver.begin(), shell.driver.end());
  argv.push_back(shell.completion.string());
  argv.push_back("trovia-cli");
  argv.insert(argv.end(), words.begin(), words.end());
  const auto run = sim_e2e::run_program(argv, env, 60s);
  EXPECT_EQ(run.status, 0) << shell.name << ": " << run.err;
  // A set, so neither order nor repeated offers matter. Each line is one match, which keeps "my
  // route.kml" whole.
  std::set<std::string> matches;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) matches.insert(line);
  return matches;
}

class Completion : public ::testing::TestWithParam<Shell> {};

TEST_P(Completion, CompletesCommandsSpeedsFilesAndTheUdidsOfListedPhones) {
  // One name has a colon and spaces; the expected matches are still bare UDIDs.
  Json scenario = {{"devices",
                    {{{"udid", phone_a}, {"device_id", 1}, {"connection", "USB"}},
                     {{"udid", phone_b}, {"device_id", 2}, {"connection", "USB"}}}},
                   {"phones", {{phone_a, {{"name", "Alice"}}}, {phone_b, {{"name", "Bob: the second"}}}}}};
  PhoneSim sim(scenario.dump());
  // The shells find the program under test by name, as they would an installed one.
  const std::string cli_folder = std::filesystem::path(TROVIA_CLI_PATH).parent_path().string();
  const char* path = std::getenv("PATH");
  // The folder of the built client comes first in PATH, so it wins over an installed one.
  const std::map<std::string, std::string> env = {
      {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socket_path()},
      {"PATH", cli_folder + ":" + (path ? path : "/usr/bin:/bin")},
      {"HOME", sim.dir().string()},
      {"XDG_CONFIG_HOME", (sim.dir() / ".config").string()},
      // A user's log setting must not turn log lines into UDIDs.
      {"SPDLOG_LEVEL", "debug"},
  };
  // A folder of its own, so that file completion can offer these two files and nothing else from
  // the simulator's directory.
  const auto folder = sim.dir() / "routes";
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "morning.gpx") << "<gpx/>\n";
  std::ofstream(folder / "my route.kml") << "<kml/>\n";

  using Set = std::set<std::string>;
  // Options are left out: an empty first word must offer the commands alone, and --version appears
  // only after a dash.
  const Set commands = {"list", "set", "clear", "reveal-developer-mode", "route", "wander", "play", "preview",
                        "preview-wander", "hold", "joystick", "serve", "doctor", "help"};
  const Set phones = {phone_a, phone_b};
  const Set speeds = {"walk", "run", "cycle", "drive"};
  const Set files = {"morning.gpx", "my route.kml"};
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Set expected;
  };
  // The last word is the one being completed: {"play", phone_a, ""} asks for the speed. An empty
  // expected set also rules out a shell's fallback to file names, since the folder has two to
  // offer.
  const std::vector<Case> cases = {
      {"a command word from its start", {"pl"}, {"play"}},
      {"help from its start", {"he"}, {"help"}},
      {"every command word", {""}, commands},
      {"the option after a dash", {"-"}, {"--version"}},
      {"the phones for set", {"set", ""}, phones},
      {"one phone from the start of its udid", {"clear", "00008110"}, {phone_a}},
      {"the phones for play", {"play", ""}, phones},
      {"the phones for doctor", {"doctor", ""}, phones},
      {"--json for doctor", {"doctor", "--j"}, {"--json"}},
      {"the phones after --json", {"doctor", "--json", ""}, phones},
      {"the speed words for play", {"play", phone_a, ""}, speeds},
      {"--listen for serve", {"serve", "--l"}, {"--listen"}},
      {"nothing for serve's address", {"serve", "--listen", ""}, {}},
      {"a speed word for preview", {"preview", "c"}, {"cycle"}},
      {"the files for play", {"play", phone_a, "walk", ""}, files},
      {"a file for preview", {"preview", "walk", "my"}, {"my route.kml"}},
      {"nothing for list", {"list", ""}, {}},
      {"--json for list after a dash", {"list", "-"}, {"--json"}},
      {"the phones for hold", {"hold", ""}, phones},
      {"the speed words for the joystick", {"joystick", phone_a, "1", "2", ""}, speeds},
      {"nothing for a latitude", {"set", phone_a, ""}, {}},
      {"nothing for route's numeric speed", {"route", phone_a, ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete(GetParam(), c.words, folder, env), c.expected);
  }
}

// The startup options keep the user's own shell configuration out of the result. The last argument
// names each instance after its shell, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(
    Shells, Completion,
    ::testing::Values(
        Shell{"bash",
              {"bash", "--norc", "--noprofile", (source_dir() / "tests/e2e/shell/complete.bash").string()},
              source_dir() / "completions/trovia-cli.bash"},
        // zsh loads the function from its folder through fpath, as from an installed site-functions.
        Shell{"zsh", {"zsh", "-f", (source_dir() / "tests/e2e/shell/complete.zsh").string()},
              source_dir() / "completions"},
        Shell{"fish", {"fish", "--no-config", (source_dir() / "tests/e2e/shell/complete.fish").string()},
              source_dir() / "completions/trovia-cli.fish"}),
    [](const ::testing::TestParamInfo<Shell>& info) { return std::string(info.param.name); });

}  // namespace
