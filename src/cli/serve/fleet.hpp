#pragma once
// The phones behind serve: what the daemon lists, with each phone's iOS version, and one location
// session per phone in use, created on first use on a lane of its own (lanes.hpp). The server's
// threads call in and wait; every exchange with a phone or the daemon runs on Asio: the daemon's
// on the runtime, a phone's on its lane.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "cli/serve/events.hpp"
#include "cli/serve/lanes.hpp"
#include "cli/serve/request.hpp"
#include "core/error.hpp"
#include "core/phones.hpp"
#include "core/session.hpp"

namespace trovia::cli::serve {

// What goes back to the client.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"error": sentence}.
Answer error_answer(int status, const std::string& sentence);

class Fleet : public std::enable_shared_from_this<Fleet> {
 public:
  // Every phone is reached with `settings`, read once when serve started.
  static std::shared_ptr<Fleet> create(asio::any_io_executor executor, EventHub& hub,
                                       std::chrono::steady_clock::duration time_limit, Settings settings);

  // For the server's threads; each waits for the runtime with a bound.
  Answer list();
  Answer perform(const Decoded& request);

  // On the runtime: asks the daemon for its phones and publishes what changed.
  asio::awaitable<Result<void>> refresh();
  // Ends every session; the phones keep their locations. Later requests are refused.
  asio::awaitable<void> stop();

  struct Entry;

 private:
  Fleet(asio::any_io_executor executor, EventHub& hub, std::chrono::steady_clock::duration time_limit,
        Settings settings);

  template <typename T>
  std::optional<T> run(asio::awaitable<T> operation);
  std::optional<Result<void>> run_command(const std::function<void(LocationSession::Done)>& submit);
  std::expected<std::shared_ptr<LocationSession>, Answer> session_for(const std::string& udid);
  Answer outcome(const std::string& udid, std::optional<Result<void>> done, Answer success, bool steering);
  void reported(const std::string& udid, const SessionReport& report);
  void publish(std::vector<std::pair<std::string, std::string>> objects);
  std::string object_of(const Entry& entry) const;

  Answer set_location(const SetLocation& request);
  Answer clear_location(const ClearLocation& request);
  Answer play(const std::string& udid, std::vector<Point> points, double speed);
  Answer steer(const Steer& request);

  asio::any_io_executor executor_;
  EventHub& hub_;
  std::chrono::steady_clock::duration time_limit_;
  const Settings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  Lanes lanes_;  // under mutex_
  std::vector<std::string> order_;  // the daemon's phones in display order
  bool stopped_ = false;
};

}  // namespace trovia::cli::serve
