#pragma once
// The event stream of serve: the latest object of every phone, and a queue per listening client.
// A client that falls behind is dropped rather than allowed to grow the server's memory; its
// browser reconnects and gets every phone afresh.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trovia::cli::serve {

class EventHub {
 public:
  // Events a client may have waiting; past them it is dropped.
  static constexpr std::size_t queue_limit = 256;
  // Each listening client holds one of the server's threads for as long as it listens.
  static constexpr std::size_t client_limit = 16;

  struct Client {
    std::deque<std::string> queue;
    bool dropped = false;
  };

  // A new client with one event of each phone waiting; nothing when the hub is full or closed.
  std::shared_ptr<Client> subscribe();
  void unsubscribe(const std::shared_ptr<Client>& client);

  // The next event's text; an empty text when `idle` passed with nothing to send, so that the
  // caller can show the connection is alive; nothing once the client is dropped or the hub closed.
  std::optional<std::string> next(const std::shared_ptr<Client>& client, std::chrono::milliseconds idle);

  // The phone's object (JSON); an event goes out only when it differs from the one before.
  void publish(const std::string& udid, std::string object);

  // Ends every client's stream.
  void close();

  // The latest object of each phone, for a test.
  std::map<std::string, std::string> latest() const;

 private:
  static std::string event_text(const std::string& object);
  void push(Client& client, const std::string& text);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> latest_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace trovia::cli::serve
