// Our daemon client against Debian's real usbmuxd, run in a private mount namespace so that its
// socket and its pairing-record folder are private tmpfs mounts. It needs no USB hardware: the
// daemon starts with hot-plug discovery off and knows no device.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tethra/usbmuxd/connection.hpp"
#include "tethra/usbmuxd/device_watch.hpp"

namespace {

namespace fs = std::filesystem;

const std::string udid = "00008030-001A2B3C4D5E6F70";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pairing record with real certificates (an EC root, and a host and a device certificate it
// issued), written as the daemon stores it; also the DER of the root and device certificates.
bool make_pairing_record(const fs::path& dir) {
  const std::string script = fmt::format(R"(set -e
cd '{0}'
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout root.key -out root.pem -subj /CN=root -days 3650 2>/dev/null
for n in host device; do
  openssl req $ec -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null
  openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -set_serial 1 -out $n.pem -days 3650 2>/dev/null
done
openssl x509 -in root.pem -outform der -out root.der
openssl x509 -in device.pem -outform der -out device.der
python3 - <<'PY'
import plistlib
r = lambda n: open(n, 'rb').read()
record = {{
    'DeviceCertificate': r('device.pem'), 'HostPrivateKey': r('host.key'), 'HostCertificate': r('host.pem'),
    'RootPrivateKey': r('root.key'), 'RootCertificate': r('root.pem'), 'SystemBUID': 'SYSTEM-BUID-1',
    'HostID': 'HOST-ID-1', 'WiFiMACAddress': '00:11:22:33:44:55', 'UDID': '{1}',
}}
open('record.plist', 'wb').write(plistlib.dumps(record))
PY
)",
                                         dir.string(), udid);
  return std::system(script.c_str()) == 0;
}

// Listens, and waits a second for an event that a daemon without devices never sends: the wait
// must still be going when the second is over, the connection open.
asio::awaitable<std::string> listen_quietly(tethra::usbmuxd::UsbmuxdAddr addr) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = co_await tethra::usbmuxd::DeviceWatch::open(addr, "trovia");
  if (!watch) co_return "listen " + watch.error().debug() + "\n";
  asio::steady_timer second(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto first = co_await (watch->next() || second.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return "listen accepted, no event within 1 s\n";
  const auto& event = std::get<0>(first);
  co_return "listen accepted, then " + (event ? describe(*event) : event.error().debug()) + "\n";
}

// Runs inside the private namespace: our client's requests, each summed up on one line.
std::string exercise_daemon(const fs::path& dir) {
  using namespace tethra::usbmuxd;
  asio::io_context io;
  std::string report;
  auto client = [&]() -> asio::awaitable<void> {
    const UsbmuxdAddr addr;  // the default path, reached through /var/run -> /run
    auto list = co_await addr.open_connection(0);
    if (!list) {
      report += "open failed: " + list.error().debug() + "\n";
      co_return;
    }
    auto devices = co_await list->list_devices();
    report += devices ? fmt::format("devices {}\n", devices->size()) : "devices " + devices.error().debug() + "\n";

    auto pair = co_await addr.open_connection(1);
    if (pair) {
      auto record = co_await pair->get_pair_record(udid);
      auto same = [](const tethra::Bytes& der, const fs::path& file) {
        return std::string(der.begin(), der.end()) == read_file(file) ? "same" : "different";
      };
      report += record ? fmt::format("record {} {} root {} device {}\n", record->HostID, record->SystemBUID,
                                     same(record->RootCertificate, dir / "root.der"),
                                     same(record->DeviceCertificate, dir / "device.der"))
                       : "record " + record.error().debug() + "\n";
    }
    auto unknown = co_await addr.open_connection(2);
    if (unknown) {
      auto missing = co_await unknown->get_pair_record("no-such-phone");
      report += "missing record " + (missing ? std::string("found") : missing.error().message()) + "\n";
    }
    auto connect = co_await addr.open_connection(3);
    if (connect) {
      auto device = co_await std::move(*connect).connect_to_device(7, 62078, "trovia");
      report += "connect " + (device ? std::string("accepted") : device.error().message()) + "\n";
    }
    report += co_await listen_quietly(addr);
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  return report;
}

bool wait_for_socket(const char* path) {
  for (int i = 0; i < 100; ++i) {
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The child's whole life: a private namespace, the daemon, the checks, the daemon stopped.
[[noreturn]] void child_main(const fs::path& record, int report_fd) {
  auto say = [&](const std::string& text) {
    (void)!write(report_fd, text.data(), text.size());
    _exit(0);
  };
  if (unshare(CLONE_NEWNS) != 0) say("unshare failed\n");
  // Keep every mount of ours out of the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("making mounts private failed\n");
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) say("mounting /run failed\n");
  if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) say("mounting /var/lib failed\n");
  fs::create_directories("/var/lib/lockdown");
  fs::copy_file(record, "/var/lib/lockdown/" + udid + ".plist");

  const pid_t daemon = fork();
  if (daemon == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("usbmuxd", "usbmuxd", "--foreground", "--user", "root", "--disable-hotplug", "--no-preflight", nullptr);
    _exit(127);
  }
  std::string report;
  if (daemon < 0) {
    report = "fork failed\n";
  } else if (!wait_for_socket("/run/usbmuxd")) {
    report = "daemon socket never appeared\n";
  } else {
    report = exercise_daemon(record.parent_path());
  }
  if (daemon > 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
  say(report);
  _exit(0);  // say() ends the process, but the compiler cannot see it through the lambda
}

TEST(RealUsbmuxd, ListsReadsRecordsMapsConnectRefusalsAndListens) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (std::system("command -v usbmuxd >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "usbmuxd or openssl is not installed";
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("trovia-real-usbmuxd-{}", getpid());
  fs::create_directories(dir);
  ASSERT_TRUE(make_pairing_record(dir));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    child_main(dir / "record.plist", pipe_fds[1]);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);

  const std::string expected =
      "devices 0\n"
      "record HOST-ID-1 SYSTEM-BUID-1 root same device same\n"
      // Without a record the daemon answers a bare result code, 2.
      "missing record unexpected response from device: missing PairRecordData in pair record response\n"
      // A Connect to a device it does not know is result code 2, bad device.
      "connect bad device\n"
      "listen accepted, no event within 1 s\n";
  EXPECT_EQ(report, expected);
  fs::remove_all(dir);
}

}  // namespace
