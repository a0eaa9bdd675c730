#include "cli/serve/fleet.hpp"

#include <future>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "core/inventory.hpp"
#include "core/ios_version.hpp"
#include "core/route_preview.hpp"
#include "core/wander.hpp"

namespace trovia::cli::serve {
namespace {

using Json = nlohmann::ordered_json;

// A phone's answer is bounded by the session's own limit; the server's thread waits a little
// longer, so that the session's sentence, not this one, is what a slow phone gets.
constexpr auto answer_margin = std::chrono::seconds(5);

// Sixteen phones moved by joystick cost a lane a few percent of a processor, and their sets share
// its wake-ups (a set cost the server 30 % less with sixteen on a lane than with eight). What the
// phones of a lane share besides is the opening, one TLS handshake after another.
constexpr std::size_t phones_per_lane = 16;

std::string dump(const Json& json) {
  // A name from the phone that is not UTF-8 still gives valid JSON.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<std::optional<std::string>> product_version(std::string udid, Settings settings) {
  auto phone = co_await provider(udid, std::move(settings));
  if (!phone) co_return std::nullopt;
  auto value = co_await lockdown_value(**phone, "ProductVersion", std::nullopt);
  if (!value) co_return std::nullopt;
  if (const auto* text = value->as<std::string>()) co_return *text;
  co_return std::nullopt;
}

Answer figures(const RouteSummary& summary) {
  Json body{{"points", summary.sent}, {"length_m", summary.length_m}, {"duration_s", summary.duration_s()}};
  return Answer{200, dump(body)};
}

Answer unavailable() { return error_answer(503, "The server is shutting down."); }

}  // namespace

struct Fleet::Entry {
  Phone phone;
  std::optional<std::string> ios;
  bool attached = true;
  std::shared_ptr<LocationSession> session;
  SessionReport report;
};

Answer error_answer(int status, const std::string& sentence) { return Answer{status, dump(Json{{"error", sentence}})}; }

std::shared_ptr<Fleet> Fleet::create(asio::any_io_executor executor, EventHub& hub,
                                     std::chrono::steady_clock::duration time_limit, Settings settings) {
  return std::shared_ptr<Fleet>(new Fleet(std::move(executor), hub, time_limit, std::move(settings)));
}

Fleet::Fleet(asio::any_io_executor executor, EventHub& hub, std::chrono::steady_clock::duration time_limit,
             Settings settings)
    : executor_(std::move(executor)),
      hub_(hub),
      time_limit_(time_limit),
      settings_(std::move(settings)),
      lanes_(Lanes::processors(), phones_per_lane) {}

template <typename T>
std::optional<T> Fleet::run(asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(executor_, std::move(operation), [promise](std::exception_ptr error, T value) {
    if (error) promise->set_exception(error);
    else promise->set_value(std::move(value));
  });
  if (future.wait_for(time_limit_ + answer_margin) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<Result<void>> Fleet::run_command(const std::function<void(LocationSession::Done)>& submit) {
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  submit([promise](Result<void> done) { promise->set_value(std::move(done)); });
  if (future.wait_for(time_limit_ + answer_margin) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string Fleet::object_of(const Entry& entry) const {
  const SessionReport& report = entry.report;
  Json location = nullptr;
  if (report.location) location = Json{{"lat", report.location->latitude}, {"lon", report.location->longitude}};
  Json error = nullptr;
  if (report.error) {
    error = *report.error;
  } else if (auto way = location_path(entry.ios); !way) {
    // A phone the tool cannot serve says why before anyone tries.
    error = way.error().display();
  }
  Json object{{"udid", entry.phone.udid},
              {"name", entry.phone.name},
              {"connection", connection_word(entry.phone.connection)},
              {"developer_mode", developer_mode_word(entry.phone.developer_mode)},
              {"ios", entry.ios ? Json(*entry.ios) : Json(nullptr)},
              {"state", state_word(report.state)},
              {"location", std::move(location)},
              {"error", std::move(error)},
              {"attached", entry.attached}};
  return dump(object);
}

void Fleet::publish(std::vector<std::pair<std::string, std::string>> objects) {
  for (auto& [udid, object] : objects) hub_.publish(udid, std::move(object));
}

asio::awaitable<Result<void>> Fleet::refresh() {
  auto self = shared_from_this();
  auto list = co_await phones(settings_);
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(mutex_);
    for (const Phone& phone : *list) {
      auto it = entries_.find(phone.udid);
      if (it == entries_.end() || !it->second->ios) unknown.push_back(phone.udid);
    }
  }
  std::map<std::string, std::optional<std::string>> versions;
  for (const std::string& udid : unknown) versions[udid] = co_await product_version(udid, settings_);

  std::vector<std::pair<std::string, std::string>> objects;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> listed;
    order_.clear();
    for (const Phone& phone : *list) {
      auto& entry = entries_[phone.udid];
      if (!entry) entry = std::make_unique<Entry>();
      entry->phone = phone;
      entry->attached = true;
      if (auto v = versions.find(phone.udid); v != versions.end() && v->second) entry->ios = v->second;
      listed.insert(phone.udid);
      order_.push_back(phone.udid);
    }
    for (auto& [udid, entry] : entries_) {
      if (!listed.contains(udid)) entry->attached = false;
      objects.emplace_back(udid, object_of(*entry));
    }
  }
  publish(std::move(objects));
  co_return Result<void>{};
}

Answer Fleet::list() {
  auto refreshed = run(refresh());
  if (!refreshed) return error_answer(504, "The usbmuxd daemon did not answer in time.");
  if (!*refreshed) return error_answer(502, refreshed->error().display());
  std::lock_guard lock(mutex_);
  Json phones = Json::array();
  for (const std::string& udid : order_) phones.push_back(Json::parse(object_of(*entries_.at(udid))));
  return Answer{200, dump(Json{{"phones", std::move(phones)}})};
}

void Fleet::reported(const std::string& udid, const SessionReport& report) {
  std::string object;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return;
    it->second->report = report;
    object = object_of(*it->second);
  }
  hub_.publish(udid, std::move(object));
}

std::expected<std::shared_ptr<LocationSession>, Answer> Fleet::session_for(const std::string& udid) {
  const auto listed = [&]() -> Entry* {
    auto it = entries_.find(udid);
    return it != entries_.end() && it->second->attached ? it->second.get() : nullptr;
  };
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::unexpected(unavailable());
    known = listed() != nullptr;
  }
  if (!known) {
    // A phone plugged in since the last listing is found by asking the daemon again.
    auto refreshed = run(refresh());
    if (!refreshed) return std::unexpected(error_answer(504, "The usbmuxd daemon did not answer in time."));
    if (!*refreshed) return std::unexpected(error_answer(502, refreshed->error().display()));
  }
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(unavailable());
  Entry* entry = listed();
  if (!entry) return std::unexpected(error_answer(404, Error::unreachable(udid).display()));
  if (auto way = location_path(entry->ios); !way) return std::unexpected(error_answer(409, way.error().display()));
  if (!entry->session) {
    std::weak_ptr<Fleet> weak = weak_from_this();
    entry->session = LocationSession::create(lanes_.next(), udid,
                                             SessionOptions{.time_limit = time_limit_, .settings = settings_},
                                             [weak, udid](const SessionReport& report) {
                                               if (auto self = weak.lock()) self->reported(udid, report);
                                             });
  }
  return entry->session;
}

Answer Fleet::outcome(const std::string& udid, std::optional<Result<void>> done, Answer success, bool steering) {
  if (!done) return error_answer(504, "The iPhone did not answer in time.");
  std::lock_guard lock(mutex_);
  if (*done) {
    if (success.body.empty()) success.body = object_of(*entries_.at(udid));
    return success;
  }
  if (stopped_) return unavailable();
  // The joystick moves the position last sent: without one there is nothing the phone could do.
  const bool nothing_to_move = steering && !entries_.at(udid)->report.location;
  return error_answer(nothing_to_move ? 409 : 502, done->error().display());
}

Answer Fleet::set_location(const SetLocation& request) {
  auto session = session_for(request.udid);
  if (!session) return session.error();
  auto done = run_command([&](LocationSession::Done d) { (*session)->hold(request.position, std::move(d)); });
  return outcome(request.udid, std::move(done), {}, false);
}

Answer Fleet::clear_location(const ClearLocation& request) {
  auto session = session_for(request.udid);
  if (!session) return session.error();
  auto done = run_command([&](LocationSession::Done d) { (*session)->clear(std::move(d)); });
  return outcome(request.udid, std::move(done), {}, false);
}

Answer Fleet::play(const std::string& udid, std::vector<Point> points, double speed) {
  auto session = session_for(udid);
  if (!session) return session.error();
  std::vector<Point> thinned = thin(points);
  const RouteSummary summary = summarize(thinned, points.size(), speed);
  auto done = run_command(
      [&](LocationSession::Done d) { (*session)->route(std::move(thinned), speed, std::move(d)); });
  return outcome(udid, std::move(done), figures(summary), false);
}

Answer Fleet::steer(const Steer& request) {
  auto session = session_for(request.udid);
  if (!session) return session.error();
  auto done = run_command(
      [&](LocationSession::Done d) { (*session)->joystick(request.heading, request.speed, std::move(d)); });
  return outcome(request.udid, std::move(done), {}, true);
}

Answer Fleet::perform(const Decoded& request) {
  if (std::holds_alternative<ListPhones>(request)) return list();
  if (auto* set = std::get_if<SetLocation>(&request)) return set_location(*set);
  if (auto* clear = std::get_if<ClearLocation>(&request)) return clear_location(*clear);
  if (auto* route = std::get_if<PlayRoute>(&request)) return play(route->udid, route->points, route->speed);
  if (auto* wander = std::get_if<StartWander>(&request)) {
    std::vector<Point> route = wander_route(wander->start.latitude, wander->start.longitude);
    if (auto checked = check_route(route, wander_speed); !checked) return error_answer(400, checked.error().display());
    return play(wander->udid, std::move(route), wander_speed);
  }
  if (auto* stick = std::get_if<Steer>(&request)) return steer(*stick);
  if (auto* preview = std::get_if<PreviewRoute>(&request)) {
    const std::vector<Point> thinned = thin(preview->points);
    const RouteSummary summary = summarize(thinned, preview->points.size(), preview->speed);
    return Answer{200, preview_geojson(thinned, summary), "application/geo+json"};
  }
  return error_answer(500, "This request has no action.");
}

asio::awaitable<void> Fleet::stop() {
  std::vector<std::shared_ptr<LocationSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [udid, entry] : entries_) {
      if (entry->session) sessions.push_back(entry->session);
    }
  }
  for (auto& session : sessions) (void)co_await session->stop();
}

}  // namespace trovia::cli::serve
