// tunnel-sim: the phone's CoreDeviceProxy alone, without usbmuxd and lockdown, so the host's
// tunnel stack can be tested and measured against the kernel's TCP.
//
// It listens on a Unix socket (or serves one inherited, connected descriptor), prints "ready"
// on standard output, and runs the CDTunnel handshake and the packet bridge on every connection.
// The echo, sink, source, hangup and reset services listen inside the phone's network.
// SIGUSR1 stalls the phone's network, SIGUSR2 resumes it. A summary of each session goes to
// standard error as one JSON line, and so does the kernel's view of each finished service
// connection ({"event": "phone-tcp", "port", "sack", "retransmitted"}).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tunnel/core_device_proxy.hpp"
#include "tunnel/test_services.hpp"
#include "tunnel/tls_server.hpp"

namespace {

using namespace phone_sim::tunnel;

constexpr const char* kUsage = R"(usage: tunnel-sim (--listen PATH | --fd N) [options]
  --tls                        wrap each connection in TLS (OpenSSL server)
  --tls-cert PEM --tls-key PEM the server identity (default: a fresh self-signed one)
  --bare SERVICE               no tunnel: serve echo, sink or source directly on the stream
  --mtu N | --no-mtu           the MTU granted in the reply (default 16000)
  --rsd-port N | --no-rsd-port the "serverRSDPort" of the reply (default 58783)
  --client-address A  --server-address A  --netmask M | --no-netmask
  --reply-body JSON            send this reply body instead
  --close-after-handshake      hang up right after the reply
  --drop F --duplicate F --reorder F       faults in both directions, fractions in [0, 1]
  --drop-to-phone F, --drop-to-host F (and the same for duplicate and reorder)
  --seed N                     seed of the fault draws (default 1)
  --stall                      start with the phone's network stalled
  --stall-after N              stall after N packets from the host
  --once                       exit after the first connection
  --die-with-parent            exit when the process that started it ends (tests that crash)
)";

// What the command line asks for. The address and MTU of the phone's side live in network, and
// what the handshake and bridge use lives in proxy; parse() keeps the two MTUs in step.
struct Options {
  std::string listen_path;
  int inherited_fd = -1;
  bool tls = false;
  std::string tls_cert, tls_key;
  std::optional<TestService> bare;
  NetworkConfig network;
  ProxyConfig proxy;
  bool stall = false;
  bool once = false;
  bool die_with_parent = false;
};

// Exits with status 2, which tells a wrong command line from a failure at run time, where main
// returns 1.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "tunnel-sim: " << text << "\n" << kUsage;
  std::exit(2);
}

double fraction(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // Writing the range test as a negation also rejects NaN: strtod accepts "nan", and every
  // comparison with it is false.
  if (*end != '\0' || !(value >= 0 && value <= 1)) usage_error(std::string("not a fraction in [0, 1]: ") + text);
  return value;
}

std::uint64_t number(const char* text, std::uint64_t max) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615 and pass
  // where max is ~0; hence the test of the first character. An overflow shows only in errno, which
  // is why it is cleared before the call.
  if (*end != '\0' || errno != 0 || value > max || text[0] == '-') usage_error(std::string("bad number: ") + text);
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  auto& faults = options.proxy.faults;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Consumes the next argument by advancing the loop's own index, so a branch must call it
    // exactly once for a flag that takes a value, and not at all for one that doesn't.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(std::string(flag) + " needs a value");
      return argv[++i];
    };
    if (flag == "--listen") options.listen_path = value();
    else if (flag == "--fd") options.inherited_fd = static_cast<int>(number(value(), 1 << 20));
    else if (flag == "--tls") options.tls = true;
    else if (flag == "--tls-cert") options.tls_cert = value();
    else if (flag == "--tls-key") options.tls_key = value();
    else if (flag == "--bare") {
      const char* name = value();
      options.bare = test_service_named(name);
      if (!options.bare) usage_error(std::string("unknown service: ") + name);
    } else if (flag == "--mtu") options.proxy.mtu = static_cast<std::uint32_t>(number(value(), 0xffffffff));
    else if (flag == "--no-mtu") options.proxy.mtu.reset();
    else if (flag == "--rsd-port") options.proxy.rsd_port = static_cast<std::uint16_t>(number(value(), 65535));
    else if (flag == "--no-rsd-port") options.proxy.rsd_port.reset();
    else if (flag == "--client-address") options.proxy.client_address = value();
    else if (flag == "--server-address") options.network.server_address = value();
    else if (flag == "--netmask") options.proxy.netmask = value();
    else if (flag == "--no-netmask") options.proxy.netmask.reset();
    else if (flag == "--reply-body") {
      // With exceptions turned off, bad JSON comes back as a discarded value, which becomes a
      // usage error on the next line.
      auto body = nlohmann::json::parse(value(), nullptr, false);
      if (body.is_discarded()) usage_error("--reply-body is not JSON");
      options.proxy.reply_body = body;
    } else if (flag == "--close-after-handshake") options.proxy.close_after_handshake = true;
    else if (flag == "--drop") faults.to_phone.drop = faults.to_host.drop = fraction(value());
    else if (flag == "--duplicate") faults.to_phone.duplicate = faults.to_host.duplicate = fraction(value());
    else if (flag == "--reorder") faults.to_phone.reorder = faults.to_host.reorder = fraction(value());
    else if (flag == "--drop-to-phone") faults.to_phone.drop = fraction(value());
    else if (flag == "--drop-to-host") faults.to_host.drop = fraction(value());
    else if (flag == "--duplicate-to-phone") faults.to_phone.duplicate = fraction(value());
    else if (flag == "--duplicate-to-host") faults.to_host.duplicate = fraction(value());
    else if (flag == "--reorder-to-phone") faults.to_phone.reorder = fraction(value());
    else if (flag == "--reorder-to-host") faults.to_host.reorder = fraction(value());
    else if (flag == "--seed") faults.seed = number(value(), ~0ULL);
    else if (flag == "--stall") options.stall = true;
    else if (flag == "--stall-after") faults.stall_after_packets = number(value(), ~0ULL);
    else if (flag == "--once") options.once = true;
    else if (flag == "--die-with-parent") options.die_with_parent = true;
    else if (flag == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else usage_error("unknown option " + std::string(flag));
  }
  // The two sides are equal both when neither option is given and when both are, so one comparison
  // rejects both cases.
  if (options.listen_path.empty() == (options.inherited_fd < 0)) usage_error("give exactly one of --listen and --fd");
  // The TUN device gets the same MTU that the reply grants. With --no-mtu the reply has none and
  // the device keeps the default of NetworkConfig.
  if (options.proxy.mtu) options.network.mtu = *options.proxy.mtu;
  return options;
}

nlohmann::json stats_json(const DirectionStats& s) {
  return {{"packets", s.packets},       {"bytes", s.bytes}, {"largest", s.largest},         {"dropped", s.dropped},
          {"duplicated", s.duplicated}, {"reordered", s.reordered}, {"stalled", s.stalled}};
}

// A signal handler receives no context, so it finds what it needs here. g_network stays null with
// --bare, and g_socket_path until the listening socket is bound; the handler checks both.
PhoneNetwork* g_network = nullptr;
const char* g_socket_path = nullptr;

// Runs between any two instructions of the program, so it sticks to a lock-free atomic store,
// unlink() and _exit(). _exit() skips destructors and buffered output, and the kernel reclaims the
// rest.
void on_signal(int signal) {
  if (signal == SIGUSR1 && g_network != nullptr) g_network->set_stalled(true);
  if (signal == SIGUSR2 && g_network != nullptr) g_network->set_stalled(false);
  if (signal == SIGTERM || signal == SIGINT) {
    if (g_socket_path != nullptr) unlink(g_socket_path);
    _exit(0);
  }
}

// Serves one connection from handshake to summary. It owns fd and closes it on both ways out. A
// null tls means a plain stream; network may be null only when options.bare is set, as that branch
// does not touch it.
void serve(int fd, const Options& options, SSL_CTX* tls, PhoneNetwork* network) {
  SslPtr ssl(nullptr, SSL_free);
  if (tls != nullptr) {
    auto accepted = accept_tls(tls, fd);
    if (!accepted) {
      std::cerr << nlohmann::json{{"event", "session-end"}, {"error", accepted.error()}}.dump() << std::endl;
      close(fd);
      return;
    }
    ssl = std::move(*accepted);
  }
  // ssl is declared before channel and so destroyed after it, which keeps the raw pointer valid
  // for the channel's whole life.
  Channel channel(fd, ssl.get());
  nlohmann::json summary = {{"event", "session-end"}};
  if (options.bare) {
    serve_test_service(*options.bare, channel);
  } else {
    ProxyReport report = serve_core_device_proxy(channel, *network, options.proxy);
    summary["request"] = report.request_body;
    summary["end"] = report.bridge.end;
    summary["error"] = report.error;
    summary["to_phone"] = stats_json(report.bridge.to_phone);
    summary["to_host"] = stats_json(report.bridge.to_host);
  }
  // Sends close_notify, which needs the descriptor still open, so it comes before close().
  if (ssl) SSL_shutdown(ssl.get());
  close(fd);
  std::cerr << summary.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before anything else: the death signal set below covers only a parent that ends after the
  // prctl call. If it ended sooner, this process has been given a new parent and the ids differ.
  const pid_t parent = getppid();
  Options options = parse(argc, argv);
  if (options.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 1;  // the parent was gone before the request took hold
  }
  // Without this, writing to a client that has gone would kill the whole process; now the write
  // fails with EPIPE and only that session ends.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<PhoneNetwork> network;
  std::unique_ptr<TestServers> servers;
  if (!options.bare) {
    auto created = PhoneNetwork::create(options.network);
    if (!created) {
      std::cerr << "tunnel-sim: " << created.error() << "\n";
      return 1;
    }
    network = std::move(*created);
    // Set before the services start and before "ready" is printed, so with --stall no packet gets
    // through first.
    network->set_stalled(options.stall);
    auto started = TestServers::start(*network);
    if (!started) {
      std::cerr << "tunnel-sim: " << started.error() << "\n";
      return 1;
    }
    servers = std::move(*started);
  }
  SslContextPtr tls(nullptr, SSL_CTX_free);
  if (options.tls) {
    auto context = make_server_context(options.tls_cert, options.tls_key);
    if (!context) {
      std::cerr << "tunnel-sim: " << context.error() << "\n";
      return 1;
    }
    tls = std::move(*context);
  }
  // Set before the handlers are installed, so an early SIGUSR1 already finds the network.
  g_network = network.get();
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) std::signal(s, on_signal);

  if (options.inherited_fd >= 0) {
    // Printed once the services listen and the handlers are in place, so whoever waits for this
    // line may connect or send signals at once. endl flushes it, which matters when standard
    // output is a pipe.
    std::cout << "ready" << std::endl;
    serve(options.inherited_fd, options, tls.get(), network.get());
    return 0;
  }

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating null needs a place too: a path must be at least
  // one byte shorter than sun_path for the strcpy below to fit.
  if (options.listen_path.size() >= sizeof(address.sun_path)) usage_error("socket path too long");
  std::strcpy(address.sun_path, options.listen_path.c_str());
  // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
  unlink(options.listen_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0) {
    std::cerr << "tunnel-sim: cannot listen on " << options.listen_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Set only after bind() and listen() have succeeded. The string belongs to options, which lives
  // until main returns.
  g_socket_path = options.listen_path.c_str();
  std::cout << "ready" << std::endl;

  // Connection threads are not joined, so each one shares what it uses and none outlives it.
  const auto shared_options = std::make_shared<const Options>(options);
  // The shared pointer takes over the SSL_CTX_free deleter, and stays null without --tls.
  const std::shared_ptr<SSL_CTX> shared_tls = std::move(tls);
  // Only ownership moves, not the object, so g_network still points to it.
  const std::shared_ptr<PhoneNetwork> shared_network = std::move(network);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::cerr << "tunnel-sim: accept: " << std::strerror(errno) << "\n";
      return 1;
    }
    // Served on the main thread, so the process cannot exit before the session is over and its
    // summary is written.
    if (options.once) {
      serve(fd, *shared_options, shared_tls.get(), shared_network.get());
      break;
    }
    std::thread([fd, shared_options, shared_tls, shared_network] {
      serve(fd, *shared_options, shared_tls.get(), shared_network.get());
    }).detach();
  }
  // Reached only with --once; a process ended by SIGTERM or SIGINT removes the file in on_signal.
  unlink(options.listen_path.c_str());
  return 0;
}
