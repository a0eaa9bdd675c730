// Moving the developer disk image: uploading 64 MiB to the simulated phone's image mounter through
// lockdown's TLS and through the shim inside the CoreDevice tunnel, beside a bare OpenSSL stream
// carrying the same bytes; and downloading 64 MiB from the local nginx over http and https with our
// client, beside libcurl fetching the same file. Both clients run in this process (its peak memory
// is this process's), the phone, nginx and the bare stream's server in their own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "core/phones.hpp"
#include "phone_sim_bench.hpp"
#include "tethra/http/client.hpp"
#include "tethra/services/core_device_proxy.hpp"
#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/rsd.hpp"

namespace {

using namespace phone_sim_bench;

constexpr const char* udid = "00008110-001C195E3A01801E";
constexpr std::size_t image_size = 64u << 20;

Json one_phone() {
  return {{"devices", {{{"udid", udid}, {"device_id", 1}, {"connection", "USB"}}}},
          {"phones", {{udid, {{"name", "Ada"}, {"developer_mode", true}}}}},
          {"developer_files", {{"image_size", image_size}}}};
}

const std::vector<std::uint8_t>& image() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(image_size);
    std::uint32_t x = 0x12345678;
    for (auto& byte : b) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The process's peak resident set so far: run one benchmark per process to read it for that one.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["load"] = load_average();
}

template <typename Awaitable>
std::string run(Awaitable task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

const tethra::plist::Data signature(48, 0x5a);

asio::awaitable<std::string> upload_via_lockdown() {
  auto phone = co_await trovia::provider(udid, phone_sim_bench::environment_settings());
  if (!phone) co_return phone.error().display();
  auto mounter = co_await tethra::ImageMounter::connect(**phone);
  if (!mounter) co_return mounter.error().message();
  auto sent = co_await mounter->upload_image_with_progress("Personalized", image(), signature);
  if (!sent) co_return sent.error().message();
  co_return "";
}

asio::awaitable<std::string> upload_via_shim() {
  auto phone = co_await trovia::provider(udid, phone_sim_bench::environment_settings());
  if (!phone) co_return phone.error().display();
  auto proxy = co_await tethra::CoreDeviceProxy::connect(**phone);
  if (!proxy) co_return proxy.error().message();
  const std::uint16_t rsd_port = proxy->info().server_rsd_port;
  auto software_tunnel = std::move(*proxy).create_software_tunnel();
  if (!software_tunnel) co_return software_tunnel.error().message();
  const tethra::TunnelHandle tunnel = std::move(*software_tunnel).start(co_await asio::this_coro::executor);
  auto stream = co_await tunnel.connect(rsd_port);
  if (!stream) co_return stream.error().message();
  auto table = co_await tethra::RsdHandshake::create(std::move(*stream));
  if (!table) co_return table.error().message();
  auto mounter = co_await tethra::ImageMounter::connect_rsd(*table, tunnel);
  if (!mounter) co_return mounter.error().message();
  auto sent = co_await mounter->upload_image_with_progress("Personalized", image(), signature);
  if (!sent) co_return sent.error().message();
  co_return "";
}

void upload(benchmark::State& state, asio::awaitable<std::string> (*once)()) {
  std::signal(SIGPIPE, SIG_IGN);
  image();
  SimProcess sim(one_phone());
  // The first CoreDeviceProxy connection makes the phone's network: not the upload's cost.
  if (auto error = run(once()); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto error = run(once()); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  finish(state, image_size);
}

void BM_UploadLockdown(benchmark::State& state) { upload(state, upload_via_lockdown); }
void BM_UploadShim(benchmark::State& state) { upload(state, upload_via_shim); }

// OpenSSL client to an OpenSSL server over a Unix socket with the pairing keys, the same TLS that
// lockdown's service connection speaks, carrying the image in 1 MiB writes. The server, in a
// process of its own like the simulated phone, hashes what arrives with SHA-384 and SHA-256 as the
// simulated image mounter does and answers one byte once the whole image is in, as the mounter
// answers "Complete": both ends do the work of the uploads.
void BM_UploadBareTls(benchmark::State& state) {
  image();
  const Json id = pairing_identity();
  const TlsUnixServer server(id, bare_server_path("sink"), [](SSL* ssl) {
    std::vector<char> buffer(256 * 1024);
    EVP_MD_CTX* sha384 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha384, EVP_sha384(), nullptr);
    EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
    std::size_t received = 0;
    for (int n; received < image_size && (n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
      EVP_DigestUpdate(sha384, buffer.data(), static_cast<std::size_t>(n));
      EVP_DigestUpdate(sha256, buffer.data(), static_cast<std::size_t>(n));
      received += static_cast<std::size_t>(n);
    }
    if (received == image_size) {
      const char ok = 1;
      SSL_write(ssl, &ok, 1);
    }
    EVP_MD_CTX_free(sha384);
    EVP_MD_CTX_free(sha256);
  });
  bare_tls_client(
      state, id, server,
      [](SSL* ssl) {
        constexpr std::size_t chunk = 1u << 20;
        for (std::size_t at = 0; at < image_size; at += chunk) {
          if (SSL_write(ssl, image().data() + at, static_cast<int>(chunk)) != static_cast<int>(chunk)) return false;
        }
        char reply = 0;
        return SSL_read(ssl, &reply, 1) == 1;
      },
      "bare TLS upload failed");
  finish(state, image_size);
}

// The web server beside the phone, serving a 64 MiB Image.dmg.
SimProcess& web() {
  static SimProcess sim(one_phone(), true);
  static const bool roots_set = [] {
    // The web server's addresses join the file once nginx answers, which can be after "ready".
    for (int i = 0; !sim.servers().contains("ca_file"); ++i) {
      if (i > 600) throw std::runtime_error("the web server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::setenv("TROVIA_EXTRA_ROOTS", sim.servers().at("ca_file").get<std::string>().c_str(), 1);
    return true;
  }();
  (void)roots_set;
  return sim;
}

void download(benchmark::State& state, const std::string& key) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string url = web().servers().at(key).get<std::string>() + "/Image.dmg";
  for (auto _ : state) {
    auto error = run([](std::string u) -> asio::awaitable<std::string> {
      tethra::http::HttpRequest request;
      request.url = std::move(u);
      request.settings = phone_sim_bench::environment_settings().web;
      auto response = co_await request.send();
      if (!response) co_return response.error().message();
      if (response->status != 200 || response->body.size() != image_size) co_return "wrong answer";
      co_return "";
    }(url));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  finish(state, image_size);
}

// libcurl in this process, as our client is: one easy handle, the body written into a buffer
// reserved once for the whole run. Each download is a fresh connection over HTTP/1.1 without TLS
// session reuse, as each of ours is.
void libcurl(benchmark::State& state, const std::string& key) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    state.SkipWithError("curl_global_init failed");
    return;
  }
  const Json servers = web().servers();
  const std::string url = servers.at(key).get<std::string>() + "/Image.dmg";
  const std::string ca_file = servers.at("ca_file").get<std::string>();
  std::vector<std::uint8_t> body;
  body.reserve(image_size);
  using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  curl_write_callback append = [](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(out);
    const std::size_t n = size * count;
    if (n > bytes.capacity() - bytes.size()) return 0;  // more than the image: fail the transfer
    bytes.insert(bytes.end(), data, data + n);
    return n;
  };
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    const CURLcode done = curl_easy_perform(easy.get());
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK || status != 200 || body.size() != image_size) {
      state.SkipWithError(done != CURLE_OK ? curl_easy_strerror(done) : "wrong answer");
      return;
    }
  }
  finish(state, image_size);
}

void BM_DownloadHttp(benchmark::State& state) { download(state, "ddi_url"); }
void BM_DownloadHttps(benchmark::State& state) { download(state, "ddi_url_https"); }
void BM_LibcurlHttp(benchmark::State& state) { libcurl(state, "ddi_url"); }
void BM_LibcurlHttps(benchmark::State& state) { libcurl(state, "ddi_url_https"); }

BENCHMARK(BM_UploadBareTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadLockdown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadShim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LibcurlHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DownloadHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LibcurlHttps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DownloadHttps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
