// The HTTP side of serve: cpp-httplib's threads parse each request, decide on it with
// decode_request, and hand the action to the fleet, which waits for the phone's session on the
// Asio runtime. Nothing here talks to a phone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "cli/command.hpp"
#include "cli/serve.hpp"
#include "cli/serve/events.hpp"
#include "cli/serve/fleet.hpp"
#include "cli/serve/page.hpp"
#include "cli/serve/request.hpp"
#include "core/app_dir.hpp"
#include "tethra/base/log.hpp"

namespace trovia::cli {
namespace {

using namespace serve;

constexpr auto& logger = tethra::log::module<"trovia::serve">;

// Every listening event stream holds a thread, and the other requests need theirs beside them.
constexpr std::size_t server_threads = EventHub::client_limit + 16;
// A client that stops sending in the middle of its headers or body gives its thread back after
// this long; nothing a local client sends takes longer between two packets.
constexpr time_t read_timeout_seconds = 2;
constexpr time_t write_timeout_seconds = 5;
constexpr time_t keep_alive_seconds = 1;
// An idle event stream gets a comment this often, so that a client that went away is noticed.
constexpr std::chrono::seconds heartbeat{15};

// OpenStreetMap's standard tiles, whose usage policy asks for the attribution the page shows.
constexpr std::string_view default_tiles = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// What the handlers share; it lives as long as the server's threads.
struct Context {
  Access access;
  std::shared_ptr<Fleet> fleet;
  std::shared_ptr<EventHub> hub;
  std::string tiles;      // the {z}/{x}/{y} template, or empty for none
  std::string page;       // index.html with the template in it
  std::string policy;     // the Content-Security-Policy of every answer
  std::mutex places_mutex;  // one writer of places.json at a time
};

// TROVIA_TILE_URL as given; unset means OpenStreetMap's, empty means no tiles at all.
std::string tile_template() {
  const char* given = std::getenv("TROVIA_TILE_URL");
  return given ? std::string(given) : std::string(default_tiles);
}

// scheme://host[:port] of the template: the one place besides this server that images may come from.
std::string tile_origin(std::string_view tiles) {
  const std::size_t scheme = tiles.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t end = tiles.find('/', scheme + 3);
  std::string origin(tiles.substr(0, end));
  // Leaflet's {s} picks one of several subdomains: all of them are allowed.
  if (auto s = origin.find("{s}"); s != std::string::npos) origin.replace(s, 3, "*");
  for (char c : origin) {
    if (c <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"' || static_cast<unsigned char>(c) >= 0x7F) return {};
  }
  return origin;
}

// Scripts, styles and connections only from here; images from here and the tile host.
std::string content_policy(std::string_view tiles) {
  std::string images = "'self'";
  if (const std::string origin = tile_origin(tiles); !origin.empty()) images += " " + origin;
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src " + images +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page names its tiles in an attribute of its root, as the server was started with them.
std::string page_text(std::string_view tiles) {
  const auto index = page_file("/");
  std::string text(index ? index->bytes : std::string_view{});
  constexpr std::string_view slot = "@TILE_URL@";
  if (auto at = text.find(slot); at != std::string::npos) text.replace(at, slot.size(), html_attribute(tiles));
  return text;
}

std::filesystem::path places_path() { return app_dir() / "places.json"; }

Answer read_places() {
  std::ifstream in(places_path());
  if (!in) return Answer{200, "{\"places\":[],\"recent\":[]}\n"};
  std::stringstream text;
  text << in.rdbuf();
  // A file edited by hand into something else reads as no places, never as a broken page.
  auto checked = check_places(text.str());
  if (auto* good = std::get_if<std::string>(&checked)) return Answer{200, *good};
  return Answer{200, "{\"places\":[],\"recent\":[]}\n"};
}

// Written under another name and renamed, so that a reader never sees half of it; for the user alone.
Answer write_places(Context& context, const std::string& text) {
  namespace fs = std::filesystem;
  std::lock_guard lock(context.places_mutex);
  const fs::path dir = app_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = places_path();
  const fs::path temporary = dir / ("places.json." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return error_answer(500, "Can't write places.json in " + dir.string() + ".");
  }
  return Answer{200, text};
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

bool token_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// TROVIA_SERVE_TOKEN goes into a URL and a cookie as it stands, so it may hold only what needs no
// escaping in either.
Result<std::string> serve_token() {
  if (const char* given = std::getenv("TROVIA_SERVE_TOKEN"); given && *given) {
    const std::string_view token = given;
    if (token.size() > 256 || !std::all_of(token.begin(), token.end(), token_character)) {
      return std::unexpected(Error::message(
          "TROVIA_SERVE_TOKEN may hold only letters, digits, \"-\", \".\", \"_\" and \"~\", at most 256 of them."));
    }
    return std::string(token);
  }
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(Error::message("Can't draw a random token for serve."));
  }
  return hex(bytes);
}

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

HttpRequest view_of(const httplib::Request& req, std::string_view body) {
  HttpRequest view{req.method, req.path, {}, {}, body};
  for (const auto& [name, value] : req.params) view.query.emplace_back(name, value);
  for (const auto& [name, value] : req.headers) view.headers.emplace_back(name, value);
  return view;
}

void send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type);
}

void send(httplib::Response& res, const Refusal& refusal) {
  send(res, error_answer(refusal.status, refusal.sentence));
  if (!refusal.allow.empty()) res.set_header("Allow", refusal.allow);
  if (refusal.status == 401) res.set_header("WWW-Authenticate", "Bearer");
}

void enter(httplib::Response& res, const Access& access) {
  // The token leaves the address bar: a bookmark or a screenshot of the page does not carry it.
  res.status = 303;
  res.set_header("Location", "/");
  res.set_header("Set-Cookie", access.cookie_name() + "=" + access.token + "; Path=/; HttpOnly; SameSite=Strict");
}

void page(httplib::Response& res, const Context& context) {
  res.set_header("Content-Security-Policy", context.policy);
  res.set_content(context.page, "text/html; charset=utf-8");
}

void asset(httplib::Response& res, const Context& context, const std::string& path) {
  const auto file = page_file(path);
  if (!file) return send(res, error_answer(404, "Nothing is served at this address."));
  res.set_header("Content-Security-Policy", context.policy);
  // The server library compresses text/javascript with Brotli at its best quality, half a second
  // for Leaflet on every load; on loopback that buys nothing. application/x-javascript is a
  // JavaScript type to every browser and one the library leaves alone.
  const bool script = file->type.starts_with("text/javascript");
  res.set_content(std::string(file->bytes), script ? std::string("application/x-javascript; charset=utf-8")
                                                   : std::string(file->type));
}

void stream_events(httplib::Response& res, const std::shared_ptr<EventHub>& hub) {
  auto client = hub->subscribe();
  if (!client) return send(res, error_answer(503, "Too many event streams are open."));
  res.set_chunked_content_provider(
      "text/event-stream",
      [hub, client](std::size_t, httplib::DataSink& sink) {
        auto text = hub->next(client, heartbeat);
        if (!text) {
          // Dropped for falling behind, or the server ends: the stream ends, the client may reconnect.
          sink.done();
          return true;
        }
        const std::string_view out = text->empty() ? std::string_view(": alive\n\n") : std::string_view(*text);
        return sink.write(out.data(), out.size());
      },
      [hub, client](bool) { hub->unsubscribe(client); });
}

void handle(const std::shared_ptr<Context>& context, const httplib::Request& req, httplib::Response& res) {
  Decoded decoded = decode_request(view_of(req, req.body), context->access);
  if (auto* refusal = std::get_if<Refusal>(&decoded)) return send(res, *refusal);
  if (std::holds_alternative<EnterWithToken>(decoded)) return enter(res, context->access);
  if (std::holds_alternative<Page>(decoded)) return page(res, *context);
  if (auto* file = std::get_if<Asset>(&decoded)) return asset(res, *context, file->path);
  if (std::holds_alternative<GetPlaces>(decoded)) return send(res, read_places());
  if (auto* places = std::get_if<PutPlaces>(&decoded)) return send(res, write_places(*context, places->text));
  if (std::holds_alternative<Events>(decoded)) return stream_events(res, context->hub);
  send(res, context->fleet->perform(decoded));
}

std::optional<std::size_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::numeric_limits<std::size_t>::max();
  return value;
}

void configure(httplib::Server& server, const std::shared_ptr<Context>& context) {
  server.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
  // An answer goes out as its head and then its body: with Nagle's algorithm the body would wait
  // for the client's delayed acknowledgement of the head, 40 ms on Linux.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(read_timeout_seconds, 0);
  // The library waits for a kept-alive connection's next request by polling it every 10 ms, so a
  // connection is kept only briefly: an idle server then does nothing at all.
  server.set_keep_alive_timeout(keep_alive_seconds);
  server.set_write_timeout(write_timeout_seconds, 0);
  server.set_payload_max_length(route_file_limit);
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
  // Before the body is read: a stranger's request costs no more than its head, and a body over
  // its endpoint's limit is refused before it is taken in.
  server.set_pre_routing_handler([context](const httplib::Request& req, httplib::Response& res) {
    const HttpRequest head = view_of(req, {});
    if (auto refused = check_access(head, context->access)) {
      send(res, *refused);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    const Decoded decoded_head = decode_request(head, context->access);
    const std::size_t limit = body_limit(head);
    if (auto length = content_length(req); length && *length > limit) {
      send(res, too_large(limit));
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A wrong address or method is known from the head too; the library would otherwise refuse a
    // bodiless POST or PUT as malformed before the handler sees it.
    if (auto* refusal = std::get_if<Refusal>(&decoded_head); refusal && (refusal->status == 404 || refusal->status == 405)) {
      send(res, *refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The library's own refusals (a request line it cannot read, a body past the largest limit)
  // carry a sentence like every other answer.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const std::string sentence = res.status == 413 ? "The body is larger than 100 MiB." : "The request is malformed.";
      res.set_content(error_answer(res.status, sentence).body, "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, error_answer(500, "The server failed on this request."));
  });
  // Every method reaches one handler, which tells a wrong method (405) from a wrong address (404).
  const auto handler = [context](const httplib::Request& req, httplib::Response& res) { handle(context, req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
}

// serve.json beside the developer-file cache: the address with its token, so only the user may
// read it. Written under another name and renamed, so that a reader never sees half of it.
std::optional<std::filesystem::path> write_serve_file(const std::string& url) {
  namespace fs = std::filesystem;
  const fs::path dir = app_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / "serve.json";
  const fs::path temporary = dir / ("serve.json." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const std::string text = nlohmann::ordered_json{{"url", url}, {"pid", ::getpid()}}.dump() + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return path;
}

// Removed only while it still names this process: a second serve may have written its own since.
void remove_serve_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_object() && json.value("pid", -1) == ::getpid()) ::unlink(path.c_str());
}

void say(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fflush(stream);
}

asio::awaitable<void> refresh_quietly(std::shared_ptr<Fleet> fleet) {
  auto listed = co_await fleet->refresh();
  if (!listed) logger()->info("the first listing of the phones failed: {}", listed.error().display());
}

}  // namespace

asio::awaitable<int> run_serve(Serve c, std::chrono::steady_clock::duration time_limit, Settings settings) {
  // A client that hangs up while its answer is written must cost its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto executor = co_await asio::this_coro::executor;
  // Watched from the start: an interrupt at any moment ends the server as a clean exit, and so
  // does the end of the terminal it was started from.
  asio::signal_set signals(executor, SIGINT, SIGTERM, SIGHUP);

  auto token = serve_token();
  if (!token) {
    say(stderr, token.error().display() + "\n");
    co_return exit_failure;
  }
  auto hub = std::make_shared<EventHub>();
  auto fleet = Fleet::create(executor, *hub, time_limit, std::move(settings));
  auto context = std::make_shared<Context>();
  context->access = Access{c.host, c.port, std::move(*token)};
  context->fleet = fleet;
  context->hub = hub;
  context->tiles = tile_template();
  context->page = page_text(context->tiles);
  context->policy = content_policy(context->tiles);
  auto server = std::make_shared<httplib::Server>();
  configure(*server, context);
  int port = c.port;
  if (c.port == 0) port = server->bind_to_any_port(c.host);
  else if (!server->bind_to_port(c.host, c.port)) port = -1;
  if (port <= 0) {
    say(stderr, "Can't listen on " + url_host(c.host) + ":" + std::to_string(c.port) +
                    "; another program may be listening there.\n");
    co_return exit_failure;
  }
  context->access.port = static_cast<std::uint16_t>(port);
  std::thread([server] { server->listen_after_bind(); }).detach();

  const std::string url =
      "http://" + url_host(c.host) + ":" + std::to_string(port) + "/?token=" + context->access.token;
  const auto serve_file = write_serve_file(url);
  if (!serve_file) say(stderr, "Can't write serve.json in " + app_dir().string() + ".\n");
  say(stdout, "Serving " + url + "\n");
  asio::co_spawn(executor, refresh_quietly(fleet), asio::detached);

  std::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // No new connection, every event stream ends, and the phones keep what they were last sent.
  server->stop();
  hub->close();
  co_await fleet->stop();
  if (serve_file) remove_serve_file(*serve_file);
  co_return exit_success;
}

}  // namespace trovia::cli
