#include "cli/serve/events.hpp"

#include <algorithm>

namespace trovia::cli::serve {

std::string EventHub::event_text(const std::string& object) { return "event: phone\ndata: " + object + "\n\n"; }

void EventHub::push(Client& client, const std::string& text) {
  if (client.dropped) return;
  if (client.queue.size() >= queue_limit) {
    client.dropped = true;
    client.queue.clear();
    return;
  }
  client.queue.push_back(text);
}

std::shared_ptr<EventHub::Client> EventHub::subscribe() {
  std::lock_guard lock(mutex_);
  if (closed_ || clients_.size() >= client_limit) return nullptr;
  auto client = std::make_shared<Client>();
  for (const auto& [udid, object] : latest_) client->queue.push_back(event_text(object));
  clients_.push_back(client);
  return client;
}

void EventHub::unsubscribe(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  std::erase(clients_, client);
}

std::optional<std::string> EventHub::next(const std::shared_ptr<Client>& client, std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return closed_ || client->dropped || !client->queue.empty(); };
  if (!changed_.wait_for(lock, idle, ready)) return std::string{};
  if (closed_ || client->dropped) return std::nullopt;
  std::string text = std::move(client->queue.front());
  client->queue.pop_front();
  return text;
}

void EventHub::publish(const std::string& udid, std::string object) {
  {
    std::lock_guard lock(mutex_);
    auto& latest = latest_[udid];
    if (latest == object) return;
    latest = std::move(object);
    const std::string text = event_text(latest);
    for (const auto& client : clients_) push(*client, text);
  }
  changed_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::map<std::string, std::string> EventHub::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace trovia::cli::serve
