// What a held session costs once it is open: one set through trovia::LocationSession beside the
// bare round trip of the same invocation bytes on an open stream to the same location service,
// through the same kind of tunnel; and the joystick, sustained to one phone, with each set's wall
// time. Both against phone-sim in a process of its own, so that only the client's CPU is counted.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <benchmark/benchmark.h>

#include "core/developer_tools.hpp"
#include "core/phones.hpp"
#include "core/session.hpp"
#include "phone_sim_bench.hpp"
#include "tethra/services/core_device/location_service.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/xpc/format.hpp"
#include "tethra/xpc/http2/connection_state.hpp"
#include "tethra/xpc/http2/frame.hpp"
#include "tethra/services/rsd.hpp"

namespace {

using namespace phone_sim_bench;
using Clock = std::chrono::steady_clock;
namespace http2 = tethra::xpc::http2;
namespace core_device = tethra::core_device;
using tethra::xpc::XPCFlag;
using tethra::xpc::XPCMessage;
using tethra::xpc::XPCObject;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr trovia::Point position{48.8584, 2.2945};

Json one_phone() {
  return {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
          {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}, {"product_version", "18.1"}}}}}};
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Runs the awaitable on this thread's io_context until it has finished, leaving whatever else is
// pending there (the session's driver and watch) for the next call.
template <typename T>
asio::awaitable<void> into(asio::awaitable<T> work, std::optional<T>& result) {
  result.emplace(co_await std::move(work));
}

template <typename T>
T run_here(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(io, into(std::move(work), result), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  while (!result) io.run_one();
  return std::move(*result);
}

// ---- The floor: the invocation's bytes on an open stream, nothing else ----

// An open stream to the location service through our tunnel, its HTTP/2 and RemoteXPC opening
// written; what the floor owes the phone (acknowledgements, flow-control credit) goes out with
// the next request, which costs no write of its own.
struct BareStream {
  std::unique_ptr<tethra::TethraProvider> phone;
  std::optional<tethra::TunnelHandle> tunnel;
  tethra::BoxedStream stream;
  std::vector<std::uint8_t> owed;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> reply_bytes;
  std::map<std::uint32_t, std::uint32_t> credit;  // DATA bytes received per stream, 0 the connection
};

std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The phone's tunnel and service table, opened the way LocationLink::open opens them for a phone
// of iOS 17 or later, step by step.
struct OpenTunnel {
  std::unique_ptr<tethra::TethraProvider> phone;
  std::optional<tethra::TunnelHandle> tunnel;
  std::optional<tethra::RsdHandshake> table;
  std::uint16_t location_port = 0;
};

asio::awaitable<trovia::Result<OpenTunnel>> open_tunnel() {
  using trovia::Error;
  OpenTunnel open;
  auto phone = co_await trovia::provider(udid, phone_sim_bench::environment_settings());
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  open.phone = std::move(*phone);
  auto mounter = co_await tethra::ImageMounter::connect(*open.phone);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto tools = co_await trovia::load_developer_tools_via_lockdown(*open.phone, std::move(*mounter),
                                                                 phone_sim_bench::environment_settings(), {});
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  auto proxy = co_await tethra::CoreDeviceProxy::connect(*open.phone);
  if (!proxy) co_return std::unexpected(Error(std::move(proxy.error())));
  const std::uint16_t rsd_port = proxy->info().server_rsd_port;
  auto software = std::move(*proxy).create_software_tunnel();
  if (!software) co_return std::unexpected(Error(std::move(software.error())));
  open.tunnel.emplace(std::move(*software).start(co_await asio::this_coro::executor));
  auto rsd_stream = co_await open.tunnel->connect(rsd_port);
  if (!rsd_stream) co_return std::unexpected(Error::io(rsd_stream.error()));
  auto table = co_await tethra::RsdHandshake::create(std::move(*rsd_stream));
  if (!table) co_return std::unexpected(Error(std::move(table.error())));
  if (!*tools) {
    auto loaded = co_await trovia::load_developer_tools_via_rsd(*open.phone, *table, *open.tunnel,
                                                                phone_sim_bench::environment_settings(), {});
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  const auto service = table->services.find(std::string(core_device::location_service));
  if (service == table->services.end()) co_return std::unexpected(Error::message("no location service listed"));
  open.location_port = service->second.port;
  open.table.emplace(std::move(*table));
  co_return std::move(open);
}

// The location service's stream kept raw.
asio::awaitable<trovia::Result<BareStream>> open_bare_stream() {
  using trovia::Error;
  auto open = co_await open_tunnel();
  if (!open) co_return std::unexpected(std::move(open.error()));
  BareStream bare;
  bare.phone = std::move(open->phone);
  bare.tunnel = std::move(open->tunnel);
  auto stream = co_await bare.tunnel->connect(open->location_port);
  if (!stream) co_return std::unexpected(Error::io(stream.error()));
  bare.stream = std::move(*stream);

  // The opening RemoteXpcClient writes, in one write instead of six.
  std::vector<std::uint8_t> opening = http2::ConnectionState::opening_bytes();
  const XPCObject empty_dictionary{tethra::xpc::XPCDictionary{}};
  append(opening, http2::HeadersFrame{.stream_id = 1}.serialize());
  http2::append_data_frame(opening, 1, XPCMessage::encode(XPCFlag::AlwaysSet, &empty_dictionary, 1));
  append(opening, http2::HeadersFrame{.stream_id = 3}.serialize());
  http2::append_data_frame(opening, 3, XPCMessage::encode(XPCFlag::InitHandshake | XPCFlag::AlwaysSet, nullptr, 1));
  http2::append_data_frame(opening, 1, XPCMessage::encode(0x00000201, nullptr, 1));
  if (auto written = co_await bare.stream->write_all(opening); !written) co_return std::unexpected(Error::io(written.error()));
  if (auto flushed = co_await bare.stream->flush(); !flushed) co_return std::unexpected(Error::io(flushed.error()));
  co_return std::move(bare);
}

// The layer below the link: tethra's CoreDevice client on the same kind of stream.
struct ServiceClient {
  OpenTunnel open;
  std::optional<core_device::CoreDeviceServiceClient> client;
};

asio::awaitable<trovia::Result<ServiceClient>> open_service_client() {
  auto open = co_await open_tunnel();
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto xpc = co_await open->table->connect_xpc(std::string(core_device::location_service), *open->tunnel);
  if (!xpc) co_return std::unexpected(trovia::Error(std::move(xpc.error())));
  ServiceClient service{std::move(*open), {}};
  service.client.emplace(std::move(*xpc));
  co_return std::move(service);
}

// Built outside the coroutine: GCC 12 cannot initialise a braced list's array inside one.
tethra::plist::Dictionary set_input() {
  return tethra::plist::Dictionary{{"latitude", position.latitude}, {"longitude", position.longitude}};
}

asio::awaitable<trovia::Result<void>> service_set(core_device::CoreDeviceServiceClient& client) {
  auto output = co_await client.invoke_inner(std::string(core_device::simulate_location_feature),
                                             std::string(core_device::set_simulated_location_action), set_input());
  if (!output) co_return std::unexpected(trovia::Error(std::move(output.error())));
  co_return trovia::Result<void>{};
}

// The link the session holds, without the session.
struct Link {
  std::unique_ptr<tethra::TethraProvider> phone;
  std::optional<trovia::LocationLink> link;
};

asio::awaitable<trovia::Result<Link>> open_link() {
  auto phone = co_await trovia::provider(udid, phone_sim_bench::environment_settings());
  if (!phone) co_return std::unexpected(std::move(phone.error()));
  auto link = co_await trovia::LocationLink::open(**phone, phone_sim_bench::environment_settings(), {});
  if (!link) co_return std::unexpected(std::move(link.error()));
  Link open{std::move(*phone), {}};
  open.link.emplace(std::move(*link));
  co_return std::move(open);
}

// Credit for the DATA received, owed once a stream or the connection has taken `at_least` bytes.
void owe_credit(BareStream& bare, std::uint32_t at_least);

// The frames at the front of `in` that are whole: DATA on the reply stream goes to the XPC bytes,
// SETTINGS and PING are acknowledged with the next request, and DATA is credited back once half
// the advertised window is used, as late as the phone allows.
void take_frames(BareStream& bare) {
  std::size_t at = 0;
  while (bare.in.size() - at >= http2::frame_header_size) {
    const std::uint8_t* h = bare.in.data() + at;
    const std::uint32_t length = std::uint32_t{h[0]} << 16 | std::uint32_t{h[1]} << 8 | h[2];
    if (bare.in.size() - at < http2::frame_header_size + length) break;
    const std::uint8_t type = h[3], flags = h[4];
    const std::uint32_t stream = load_be32(h + 5) & 0x7FFFFFFF;
    const std::span<const std::uint8_t> payload(h + http2::frame_header_size, length);
    if (type == http2::frame_type::data) {
      bare.credit[0] += length;
      bare.credit[stream] += length;
      if (stream == tethra::xpc::reply_channel) bare.reply_bytes.insert(bare.reply_bytes.end(), payload.begin(), payload.end());
    } else if (type == http2::frame_type::settings && !(flags & http2::frame_flag::ack)) {
      append(bare.owed, http2::SettingsFrame{.settings = {}, .flags = http2::frame_flag::ack}.serialize());
    } else if (type == http2::frame_type::ping && !(flags & http2::frame_flag::ack) && length == http2::ping_opaque_size) {
      http2::PingFrame pong{.ack = true};
      std::copy(payload.begin(), payload.end(), pong.opaque.begin());
      append(bare.owed, pong.serialize());
    }
    at += http2::frame_header_size + length;
  }
  bare.in.erase(bare.in.begin(), bare.in.begin() + static_cast<std::ptrdiff_t>(at));
  owe_credit(bare, http2::advertised_window / 2);
}

void owe_credit(BareStream& bare, std::uint32_t at_least) {
  for (auto& [stream, received] : bare.credit) {
    if (received == 0 || received < at_least) continue;
    append(bare.owed, http2::WindowUpdateFrame{.increment = received, .stream_id = stream}.serialize());
    received = 0;
  }
}

// Whether a whole XPC message with the reply flag has arrived; the messages before it go.
bool take_reply(BareStream& bare) {
  auto& bytes = bare.reply_bytes;
  while (bytes.size() >= XPCMessage::header_size) {
    const std::size_t size = XPCMessage::header_size + load_le64(bytes.data() + 8);
    if (bytes.size() < size) return false;
    const std::uint32_t flags = load_le32(bytes.data() + 4);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    if (flags & XPCFlag::Reply) return true;
  }
  return false;
}

// With `credit_each`, the credit for the reply goes back at once in a write of its own, as
// tethra's HTTP/2 client does after every DATA frame: the floor's price for that habit.
asio::awaitable<trovia::Result<void>> bare_round_trip(BareStream& bare, std::span<const std::uint8_t> request,
                                                      bool credit_each) {
  bare.out.assign(bare.owed.begin(), bare.owed.end());
  bare.owed.clear();
  bare.out.insert(bare.out.end(), request.begin(), request.end());
  if (auto written = co_await bare.stream->write_all(bare.out); !written) co_return std::unexpected(trovia::Error::io(written.error()));
  if (auto flushed = co_await bare.stream->flush(); !flushed) co_return std::unexpected(trovia::Error::io(flushed.error()));
  std::array<std::uint8_t, 16384> block;
  for (;;) {
    take_frames(bare);
    if (take_reply(bare)) {
      if (!credit_each) co_return trovia::Result<void>{};
      owe_credit(bare, 1);
      auto written = co_await bare.stream->write_all(bare.owed);
      bare.owed.clear();
      if (!written) co_return std::unexpected(trovia::Error::io(written.error()));
      if (auto flushed = co_await bare.stream->flush(); !flushed) co_return std::unexpected(trovia::Error::io(flushed.error()));
      co_return trovia::Result<void>{};
    }
    auto got = co_await bare.stream->read_some(block);
    if (!got) co_return std::unexpected(trovia::Error::io(got.error()));
    bare.in.insert(bare.in.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// The request a session's set sends, as its DATA frame on the root channel; its two identifiers
// fixed, where the session draws fresh ones for every set.
std::vector<std::uint8_t> set_request_frame() {
  const core_device::InvocationIds ids{"2f1c8a4e-9b7d-4c3e-8a6f-1d2e3f4a5b6c", "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098"};
  auto request = core_device::invocation_request(
      core_device::simulate_location_feature, core_device::set_simulated_location_action, set_input(), ids);
  if (!request) throw std::runtime_error("the set request has no XPC form");
  std::vector<std::uint8_t> frame;
  http2::append_data_frame(frame, tethra::xpc::root_channel,
                           XPCMessage::encode(XPCFlag::AlwaysSet | XPCFlag::DataFlag | XPCFlag::WantingReply, &*request, 1));
  return frame;
}

// Sets the phone recorded since `from` lines of its record.
double sets_recorded(const SimProcess& sim, std::size_t from) {
  const auto records = sim.records();
  double sets = 0;
  for (std::size_t i = from; i < records.size(); ++i) {
    if (records[i].value("channel", "") == "location" &&
        records[i].value("action", "") == std::string(core_device::set_simulated_location_action)) {
      ++sets;
    }
  }
  return sets;
}

// This process's CPU so far, in seconds, and its voluntary and forced context switches: each
// time the client sleeps for the phone's answer and wakes again.
struct Usage {
  double user = 0, system = 0, switches = 0;
};

Usage usage() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {seconds(self.ru_utime), seconds(self.ru_stime), static_cast<double>(self.ru_nvcsw + self.ru_nivcsw)};
}

// One timed set, apart from the untimed ones, so that a profiler can be told to count only these.
[[gnu::noinline]] trovia::Result<void> timed_set(asio::io_context& io, asio::awaitable<trovia::Result<void>> set) {
  return run_here(io, std::move(set));
}

// Opens with `open` (not timed, nor is the first set: it makes the phone's network), then one set
// per iteration with `set`. The client runs on this thread alone and the phone in its own process,
// so the process CPU is the client's.
template <typename Open, typename Set>
void sets(benchmark::State& state, Open open, Set set) {
  std::signal(SIGPIPE, SIG_IGN);
  SimProcess sim(one_phone());
  asio::io_context io;
  auto opened = run_here(io, open(io));
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  if (auto first = run_here(io, set(*opened)); !first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  const std::size_t warm_up_lines = sim.records().size();
  const Usage before = usage();
  for (auto _ : state) {
    if (auto done = timed_set(io, set(*opened)); !done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
  }
  const Usage after = usage();
  const auto n = static_cast<double>(state.iterations());
  state.counters["context_switches_per_set"] = (after.switches - before.switches) / n;
  // The client's own code against the kernel's part of each round trip.
  state.counters["user_us_per_set"] = (after.user - before.user) * 1e6 / n;
  state.counters["system_us_per_set"] = (after.system - before.system) * 1e6 / n;
  state.counters["sets_at_phone_per_set"] = sets_recorded(sim, warm_up_lines) / n;
  state.counters["load"] = load_average();
}

// The floor: the request's bytes written on the open stream and the reply read. The argument 1
// adds the credit returned after every reply (see bare_round_trip).
void BM_BareSetRoundTrip(benchmark::State& state) {
  const auto request = set_request_frame();
  state.counters["request_bytes"] = static_cast<double>(request.size());
  const bool credit_each = state.range(0) != 0;
  sets(state, [](asio::io_context&) { return open_bare_stream(); },
       [&](BareStream& bare) { return bare_round_trip(bare, request, credit_each); });
}

// tethra's CoreDevice client: the request built with fresh identifiers, HTTP/2 and XPC both ways,
// the reply decoded.
void BM_ServiceClientSet(benchmark::State& state) {
  sets(state, [](asio::io_context&) { return open_service_client(); }, [](ServiceClient& service) { return service_set(*service.client); });
}

// LocationLink::perform, as the one-shot commands use it.
void BM_LinkSet(benchmark::State& state) {
  sets(state, [](asio::io_context&) { return open_link(); }, [](Link& open) { return open.link->perform(trovia::set_action(position.latitude, position.longitude)); });
}

// The session's time limit around each exchange, as it races them (a timer against the
// operation, the loser cancelled), around LocationLink::perform: what the limit alone costs.
asio::awaitable<trovia::Result<void>> within_limit(asio::awaitable<trovia::Result<void>> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
  std::variant<trovia::Result<void>, std::monostate> first =
      co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(trovia::Error::message("timed out"));
  co_return std::move(std::get<0>(first));
}

void BM_LinkSetWithinLimit(benchmark::State& state) {
  sets(state, [](asio::io_context&) { return open_link(); }, [](Link& open) {
    return within_limit(open.link->perform(trovia::set_action(position.latitude, position.longitude)));
  });
}

// Stopped when the benchmark ends, so that its driver and watch end before the io_context.
struct Held {
  asio::io_context& io;
  std::shared_ptr<trovia::LocationSession> session;
  Held(asio::io_context& io, std::shared_ptr<trovia::LocationSession> session) : io(io), session(std::move(session)) {}
  Held(Held&& other) noexcept : io(other.io), session(std::move(other.session)) {}
  ~Held() {
    if (session) (void)run_here(io, session->stop());
  }
};

// The held session: a command handed to its actor, the set, the observer told, the caller resumed.
void BM_SessionSet(benchmark::State& state) {
  auto open = [](asio::io_context& io) -> asio::awaitable<trovia::Result<Held>> {
    co_return Held(io, trovia::LocationSession::create(
                           io.get_executor(), udid,
                           trovia::SessionOptions{.settings = phone_sim_bench::environment_settings()}));
  };
  sets(state, open, [](Held& held) { return held.session->hold(position); });
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The joystick walking north for a number of seconds, a set every `joystick_every` milliseconds
// (the first argument; the tool's own is 100), for the second argument's seconds. A set's wall
// time runs from the moment it goes out to the phone's answer, as the session reports them; the
// rate counts the sets the phone recorded.
void BM_Joystick(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto every = std::chrono::milliseconds(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  SimProcess sim(one_phone());
  asio::io_context io;
  std::vector<double> walls_ms;
  std::vector<Clock::time_point> confirmations;
  // Only sets that went out after the joystick began count: the report still carries the hold's.
  std::optional<Clock::time_point> since;
  std::optional<Clock::time_point> last;
  auto observer = [&](const trovia::SessionReport& report) {
    if (!since || report.state != trovia::SessionState::Joystick || !report.sent || *report.sent < *since ||
        report.confirmed == last) {
      return;
    }
    last = report.confirmed;
    confirmations.push_back(*report.confirmed);
    walls_ms.push_back(std::chrono::duration<double, std::milli>(*report.confirmed - *report.sent).count());
  };
  auto session = trovia::LocationSession::create(
      io.get_executor(), udid,
      trovia::SessionOptions{.joystick_every = every, .settings = phone_sim_bench::environment_settings()}, observer);
  if (auto first = run_here(io, session->hold(position)); !first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  double sets_at_phone = 0, elapsed = 0;
  const Usage before = usage();
  for (auto _ : state) {
    const std::size_t from = sim.records().size();
    const auto started = Clock::now();
    since = started;
    if (auto moving = run_here(io, session->joystick(0, 1.4)); !moving) {
      state.SkipWithError(moving.error().display().c_str());
      return;
    }
    asio::steady_timer until(io, started + seconds);
    bool over = false;
    until.async_wait([&](std::error_code) { over = true; });
    while (!over) io.run_one();
    (void)run_here(io, session->joystick(0, 0));
    since.reset();
    elapsed += std::chrono::duration<double>(Clock::now() - started).count();
    sets_at_phone += sets_recorded(sim, from);
  }
  const Usage after = usage();
  (void)run_here(io, session->stop());
  const double confirmed = static_cast<double>(walls_ms.size());
  state.counters["user_us_per_set"] = (after.user - before.user) * 1e6 / confirmed;
  state.counters["system_us_per_set"] = (after.system - before.system) * 1e6 / confirmed;
  state.counters["context_switches_per_set"] = (after.switches - before.switches) / confirmed;
  std::vector<double> gaps_ms;
  for (std::size_t i = 1; i < confirmations.size(); ++i) {
    gaps_ms.push_back(std::chrono::duration<double, std::milli>(confirmations[i] - confirmations[i - 1]).count());
  }
  state.counters["sets_at_phone_per_s"] = sets_at_phone / elapsed;
  state.counters["confirmed_per_s"] = static_cast<double>(walls_ms.size()) / elapsed;
  state.counters["wall_p50_ms"] = percentile(walls_ms, 0.50);
  state.counters["wall_p99_ms"] = percentile(walls_ms, 0.99);
  state.counters["wall_max_ms"] = percentile(walls_ms, 1.0);
  state.counters["gap_p99_ms"] = percentile(gaps_ms, 0.99);
  state.counters["gap_max_ms"] = percentile(gaps_ms, 1.0);
  state.counters["load"] = load_average();
}

BENCHMARK(BM_BareSetRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ServiceClientSet)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LinkSet)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LinkSetWithinLimit)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SessionSet)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
// 20 ms: 50 sets a second asked for, against the goal of 20. 100 ms: the tool's own step, at
// which serve moves its phones, for the session's own cost of a set that comes after a sleep.
BENCHMARK(BM_Joystick)->Args({20, 10})->Args({100, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
