// The developer disk image files, served by a real web server (nginx, a child of the simulator)
// over http and over https with a certificate authority made for the run. The scenario's
// top-level "developer_files" object tunes what is served:
//   "image_size": N         size of the generated Image.dmg (1048576)
//   "missing": [name, ...]  files left out (the server answers 404)
//   "status": {name: N}     files answered with this status instead
//   "rate": N               bytes per second under /slow/ (65536)
// Addresses published in servers.json:
//   ddi_url           http://127.0.0.1:P/ddi           the three files
//   ddi_url_https     https://127.0.0.1:S/ddi          the same over TLS; ca_file is the root
//   ddi_url_redirect  http://127.0.0.1:P/moved/ddi     every file answers 302 to /ddi/<file>
//   ddi_url_to_https  http://127.0.0.1:P/to-https/ddi  every file answers 301 to the https server
//   ddi_url_chunked   http://127.0.0.1:P/chunked/ddi   the files through a proxy that answers
//                                                      without a length, so nginx sends them chunked
//   ddi_url_cut       http://127.0.0.1:B/cut/ddi       every file announced whole and cut after half
//                                                      its body (the connection closed)
//   ddi_url_stall     http://127.0.0.1:B/stall/ddi     the same, but the connection stays open, silent
//   ddi_url_garbage   http://127.0.0.1:B/garbage/ddi   an answer that is no HTTP
//   ddi_url_huge_head http://127.0.0.1:B/huge-head/ddi a header section that never ends (1 MiB sent)
//   ddi_url_huge_body http://127.0.0.1:B/huge-body/ddi a Content-Length of 1 TiB, then the file
//   ddi_url_slow      http://127.0.0.1:P/slow/ddi      the files from nginx at "rate" bytes per second
//   ddi_url_no_range  http://127.0.0.1:P/no-range/ddi  the files from nginx, which answers every Range
//                                                      with the whole file
//   ddi_url_newer     http://127.0.0.1:P/newer/ddi     newer files: another image and trust cache, and
//                                                      the manifest with a build for every phone of the
//                                                      scenario (newer_root holds them, newer_image_sha384)
//   ddi_url_silent    http://127.0.0.1:B/silent/ddi    takes each request and never answers it
// nginx answers a conditional request (If-None-Match, If-Modified-Since) for an unchanged file with 304.
//   tss_url_https     https://127.0.0.1:S/TSS/...      the signing server, passed on by nginx
// The cut and stalled answers carry nginx's ETag for the file, so a client can resume from nginx.
//   classic_ddi_url   http://127.0.0.1:P/classic       the classic developer images of older phones:
//                                                      <version>/DeveloperDiskImage.dmg and
//                                                      <version>/DeveloperDiskImage.dmg.signature for
//                                                      16.7 and 15.8 (generated, different per version)
//   classic_root      the folder that holds them on disk, for comparing what a client cached
//   classic_files     {version: {"image_sha256", "image_size"}} of those images
// and image_sha384 / image_size (the generated image), access_log (one JSON line per request).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_mounter.hpp"
#include "network_services.hpp"
#include "plist_json.hpp"
#include "side/http.hpp"
#include "testkit/loopback.hpp"

namespace phone_sim {

namespace {

namespace fs = std::filesystem;

const char* const file_names[] = {"Image.dmg", "Image.dmg.trustcache", "BuildManifest.plist"};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

Key ec_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

Cert certificate(EVP_PKEY* key, const char* name, long serial, EVP_PKEY* issuer_key, X509* issuer) {
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
  auto extension = [&](int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!issuer) {
    extension(NID_basic_constraints, "critical,CA:TRUE");
    extension(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extension(NID_basic_constraints, "critical,CA:FALSE");
    extension(NID_key_usage, "critical,digitalSignature");
    extension(NID_ext_key_usage, "serverAuth");
    extension(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  extension(NID_subject_key_identifier, "hash");
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A generated image: the same bytes for the same size and seed, so that runs compare.
std::string image(std::size_t size, std::uint32_t seed = 0x9e3779b9) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::string digest_hex(const std::string& bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string fmt_hex(std::uint64_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

std::string sha384_hex(const std::string& bytes) { return digest_hex(bytes, EVP_sha384()); }

std::string config(const fs::path& dir, std::uint16_t http, std::uint16_t https, std::uint16_t backend,
                   std::uint16_t signing, const Json& status, std::uint64_t rate) {
  std::string d = dir.string();
  std::string c;
  c += "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n";
  c += "error_log " + d + "/nginx-error.log info;\nevents { worker_connections 64; }\n";
  c += "http {\n";
  c += "  log_format trovia escape=json '{\"method\":\"$request_method\",\"uri\":\"$request_uri\","
       "\"status\":$status,\"scheme\":\"$scheme\",\"bytes\":$body_bytes_sent,"
       "\"transfer_encoding\":\"$sent_http_transfer_encoding\",\"user_agent\":\"$http_user_agent\","
       "\"range\":\"$http_range\",\"if_range\":\"$http_if_range\","
       "\"if_none_match\":\"$http_if_none_match\",\"if_modified_since\":\"$http_if_modified_since\"}';\n";
  c += "  access_log " + d + "/nginx-access.log trovia;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + temp + "_temp_path " + d + "/nginx-temp/" + temp + ";\n";
  }
  c += "  types { application/octet-stream dmg trustcache; application/xml plist; }\n";
  c += "  default_type application/octet-stream;\n";
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(http) + ";\n";
  c += "    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n";
  c += "    ssl_certificate " + d + "/tls/server.pem;\n    ssl_certificate_key " + d + "/tls/server.key;\n";
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  c += "    root " + d + "/www;\n";
  for (const auto& [name, code] : status.items()) {
    c += "    location = /ddi/" + name + " { return " + code.dump() + "; }\n";
  }
  c += "    location /ddi/ { }\n";
  c += "    location /classic/ { }\n";
  c += "    location /newer/ { }\n";
  c += "    location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n";
  c += "    location /to-https/ { rewrite ^/to-https/(.*)$ https://127.0.0.1:" + std::to_string(https) +
       "/$1 permanent; }\n";
  c += "    location /no-range/ { rewrite ^/no-range/(.*)$ /$1 break; max_ranges 0; }\n";
  c += "    location /slow/ { rewrite ^/slow/(.*)$ /$1 break; limit_rate " + std::to_string(rate) + "; }\n";
  c += "    location /chunked/ { proxy_pass http://127.0.0.1:" + std::to_string(backend) +
       "/; proxy_buffering off; }\n";
  c += "    location /TSS/ { proxy_pass http://127.0.0.1:" + std::to_string(signing) + "; }\n";
  c += "  }\n}\n";
  return c;
}

// nginx's strong ETag of a static file: its modification time and size in hexadecimal.
std::string nginx_etag(const fs::path& file) {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0) return "\"\"";
  return "\"" + fmt_hex(static_cast<std::uint64_t>(info.st_mtime)) + "-" + fmt_hex(static_cast<std::uint64_t>(info.st_size)) + "\"";
}

// The proxy's upstream: answers a file with no Content-Length, as a dynamic page would, in pieces.
// Under /cut/ it announces the whole length and hangs up halfway, as a dropped connection would.
void serve_backend(Sim& sim, const fs::path& root, const Json& status, int fd) {
  side::ReadResult read = side::read_request(fd, 0);
  if (!read.request) return;
  std::string target = read.request->target;
  // nginx logs what it serves itself; what reaches this server directly is recorded here.
  sim.recorder->write({{"channel", "web_backend"},
                       {"target", target},
                       {"if_none_match", read.request->header("If-None-Match").value_or("")},
                       {"range", read.request->header("Range").value_or("")}});
  std::string mode;
  for (const char* m : {"cut", "stall", "garbage", "huge-head", "huge-body", "silent"}) {
    const std::string prefix = "/" + std::string(m) + "/";
    if (target.starts_with(prefix)) {
      mode = m;
      target = target.substr(prefix.size() - 1);
    }
  }
  // A location that takes the request and never says a word, the connection left open.
  if (mode == "silent") stall_forever();
  const bool cut = mode == "cut" || mode == "stall";
  std::string name = target.starts_with("/ddi/") ? target.substr(5) : "";
  bool known = false;
  for (const char* n : file_names) known = known || name == n;
  if (status.contains(name)) {
    side::write_all(fd, "HTTP/1.0 " + status[name].dump() + " Refused\r\nConnection: close\r\n\r\n");
    return;
  }
  std::ifstream in(root / "ddi" / name, std::ios::binary);
  if (!known || !in) {
    side::write_all(fd, "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n");
    return;
  }
  if (mode == "garbage") {
    side::write_all(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\nthis is no web server\r\n");
    return;
  }
  if (mode == "huge-head") {
    // One header line that never ends; the client must give up long before the megabyte.
    side::write_all(fd, "HTTP/1.1 200 OK\r\nX-Filler: ");
    const std::string filler(64 * 1024, 'a');
    for (int i = 0; i < 16; ++i) {
      if (!side::write_all(fd, filler)) return;
    }
    return;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string body = bytes.str();
  if (mode == "huge-body") {
    side::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  if (cut) {
    // With nginx's validator for the same file, so that a client can ask nginx for the rest.
    side::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nETag: " +
                            nginx_etag(root / "ddi" / name) + "\r\nConnection: close\r\n\r\n" +
                            body.substr(0, body.size() / 2));
    if (mode == "stall") stall_forever();
    return;
  }
  if (!side::write_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) {
    return;
  }
  for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
    if (!side::write_all(fd, std::string_view(body).substr(at, 16 * 1024))) return;
  }
}

std::string hex_identifier(std::uint64_t value, int width) {
  std::ostringstream out;
  out << "0x" << std::uppercase << std::hex << std::setw(width) << std::setfill('0') << value;
  return out.str();
}

// The served manifest with a build for each phone of the scenario that it lacks: a copy of its
// first build, under the phone's board and chip, as a later image adds builds for later phones.
std::string newer_manifest(const Sim& sim, const std::string& served) {
  Plist parsed = parse_plist(served);
  if (!parsed) throw std::runtime_error("the served build manifest is no property list");
  Json manifest = json_from_plist(parsed.get());
  Json& builds = manifest["BuildIdentities"];
  if (!builds.is_array() || builds.empty()) throw std::runtime_error("the served build manifest has no builds");
  const Json model = builds[0];
  for (const auto& [udid, phone] : sim.scenario.phones) {
    const Json ids = personalization_identifiers(phone);
    const auto natural = [&ids](const char* key) {
      const Json value = ids.value(key, Json());
      return value.is_number_integer() && (value.is_number_unsigned() || value.get<std::int64_t>() >= 0);
    };
    if (!natural("BoardId") || !natural("ChipID")) continue;
    const std::string board = hex_identifier(ids["BoardId"].get<std::uint64_t>(), 2);
    const std::string chip = hex_identifier(ids["ChipID"].get<std::uint64_t>(), 4);
    bool present = false;
    for (const auto& build : builds) present = present || (build.value("ApBoardID", "") == board && build.value("ApChipID", "") == chip);
    if (present) continue;
    Json added = model;
    added["ApBoardID"] = board;
    added["ApChipID"] = chip;
    builds.push_back(std::move(added));
  }
  return to_xml(plist_from_json(manifest).get());
}

// Starts nginx on the folder's configuration; its pid once both ports accept, or -1 when it ended
// first (a port taken between our choice and its bind, most likely).
int start_nginx(const fs::path& dir, std::uint16_t http, std::uint16_t https) {
  std::string prefix = dir.string() + "/", conf = (dir / "nginx.conf").string(),
              errors = (dir / "nginx-error.log").string(), out = (dir / "nginx.out").string();
  int pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start nginx: fork failed");
  if (pid == 0) {
    // The web server dies with the simulator, even when the simulator is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", errors.c_str(), nullptr};
    ::execv("/usr/sbin/nginx", const_cast<char* const*>(argv));
    ::execvp("nginx", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (testkit::loopback_accepts(http) && testkit::loopback_accepts(https)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  throw std::runtime_error("nginx did not start in time");
}

void start(Sim& sim) {
  if (sim.developer_files.empty()) {
    sim.log("no --developer-files: the web server stays off");
    return;
  }
  const Json knobs = sim.scenario.raw.value("developer_files", Json::object());
  const Json status = knobs.value("status", Json::object());
  const fs::path dir = fs::path(sim.work_dir) / "web";
  fs::create_directories(dir / "www" / "ddi");
  fs::create_directories(dir / "tls");
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    fs::create_directories(dir / "nginx-temp" / temp);
  }

  const std::string dmg = image(knobs.value("image_size", std::size_t{1} << 20));
  std::map<std::string, std::string> files = {
      {"Image.dmg", dmg},
      {"Image.dmg.trustcache", read(fs::path(sim.developer_files) / "Image.dmg.trustcache")},
      {"BuildManifest.plist", read(fs::path(sim.developer_files) / "BuildManifest.plist")}};
  for (const auto& missing : knobs.value("missing", Json::array())) files.erase(missing.get<std::string>());
  for (const auto& [name, bytes] : files) write(dir / "www" / "ddi" / name, bytes);

  // Every newer file differs from the served one in size too, so that nginx's validator (the time
  // and the size) does even when both were written within the same second.
  const fs::path newer = dir / "www" / "newer" / "ddi";
  fs::create_directories(newer);
  const std::string newer_dmg = image(dmg.size() + 4096, 0x2545f491);
  write(newer / "Image.dmg", newer_dmg);
  write(newer / "Image.dmg.trustcache",
        read(fs::path(sim.developer_files) / "Image.dmg.trustcache") + std::string(32, '\x5a'));
  write(newer / "BuildManifest.plist", newer_manifest(sim, read(fs::path(sim.developer_files) / "BuildManifest.plist")));

  // Small stand-ins: the client uploads them as they are, and the phone only compares what came.
  Json classic = Json::object();
  for (const char* version : {"16.7", "15.8"}) {
    const fs::path folder = dir / "www" / "classic" / version;
    fs::create_directories(folder);
    const std::string bytes = image(std::string_view(version) == "16.7" ? 70000 : 50000);
    write(folder / "DeveloperDiskImage.dmg", bytes);
    classic[version] = {{"image_sha256", digest_hex(bytes, EVP_sha256())}, {"image_size", bytes.size()}};
    write(folder / "DeveloperDiskImage.dmg.signature", image(128).substr(0, 64) + "signature of " + version +
                                                            std::string(64 - 13 - std::string_view(version).size(), '.'));
  }

  Key ca_key = ec_key(), server_key = ec_key();
  Cert ca = certificate(ca_key.get(), "phone-sim test CA", 1, ca_key.get(), nullptr);
  Cert server = certificate(server_key.get(), "127.0.0.1", 2, ca_key.get(), ca.get());
  write(dir / "tls" / "ca.pem", pem(ca));
  write(dir / "tls" / "server.pem", pem(server) + pem(ca));
  write(dir / "tls" / "server.key", pem(server_key));

  side::Listener backend = side::listen_loopback();
  side::serve_forever(backend, [&sim, root = dir / "www", status](int fd) { serve_backend(sim, root, status, fd); });

  int pid = -1;
  std::uint16_t http = 0, https = 0;
  for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
    http = testkit::free_loopback_port();
    https = testkit::free_loopback_port();
    write(dir / "nginx.conf",
          config(dir, http, https, backend.port, signing_server_port(), status,
                 knobs.value("rate", std::uint64_t{65536})));
    pid = start_nginx(dir, http, https);
  }
  if (pid < 0) {
    // No log at all: the binary never ran (scripts/bootstrap --demo installs it).
    std::string why = fs::exists(dir / "nginx-error.log") ? read(dir / "nginx-error.log") : "is nginx installed?";
    throw std::runtime_error("nginx would not start: " + why);
  }
  adopt_child(pid);
  sim.log("nginx on ports " + std::to_string(http) + " and " + std::to_string(https));

  const std::string plain = "http://127.0.0.1:" + std::to_string(http);
  publish(sim, "ddi_url", plain + "/ddi");
  publish(sim, "ddi_url_https", "https://127.0.0.1:" + std::to_string(https) + "/ddi");
  publish(sim, "ddi_url_redirect", plain + "/moved/ddi");
  publish(sim, "ddi_url_to_https", plain + "/to-https/ddi");
  publish(sim, "ddi_url_chunked", plain + "/chunked/ddi");
  const std::string faulty = "http://127.0.0.1:" + std::to_string(backend.port);
  publish(sim, "ddi_url_cut", faulty + "/cut/ddi");
  publish(sim, "ddi_url_stall", faulty + "/stall/ddi");
  publish(sim, "ddi_url_garbage", faulty + "/garbage/ddi");
  publish(sim, "ddi_url_huge_head", faulty + "/huge-head/ddi");
  publish(sim, "ddi_url_huge_body", faulty + "/huge-body/ddi");
  publish(sim, "ddi_url_slow", plain + "/slow/ddi");
  publish(sim, "ddi_url_no_range", plain + "/no-range/ddi");
  publish(sim, "ddi_url_newer", plain + "/newer/ddi");
  publish(sim, "ddi_url_silent", faulty + "/silent/ddi");
  publish(sim, "newer_root", newer.string());
  publish(sim, "newer_image_sha384", sha384_hex(newer_dmg));
  publish(sim, "tss_url_https", "https://127.0.0.1:" + std::to_string(https) + "/TSS/controller?action=2");
  publish(sim, "classic_ddi_url", plain + "/classic");
  publish(sim, "classic_root", (dir / "www" / "classic").string());
  publish(sim, "classic_files", classic);
  publish(sim, "ca_file", (dir / "tls" / "ca.pem").string());
  publish(sim, "image_sha384", sha384_hex(dmg));
  publish(sim, "image_size", dmg.size());
  publish(sim, "access_log", (dir / "nginx-access.log").string());
}

const SideServerRegistration registration("web server", start);

}  // namespace

std::string newer_build_manifest_path(const Sim& sim) {
  return (fs::path(sim.work_dir) / "web" / "www" / "newer" / "ddi" / "BuildManifest.plist").string();
}

}  // namespace phone_sim
