#include "attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace phone_sim {

EventQueue::EventQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

EventQueue::~EventQueue() { ::close(wake_fd_); }

void EventQueue::push(Json message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::vector<Json> EventQueue::take() {
  // Cleared before the messages are taken: a push in between wakes the reader once more, for nothing.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(messages_, {});
}

Json device_record(const DeviceEntry& d) {
  Json props = Json::object();
  if (d.connection_type == "USB") {
    props = {{"ConnectionSpeed", 480000000}, {"ConnectionType", "USB"},  {"DeviceID", d.device_id},
             {"LocationID", 0},              {"ProductID", 4776},        {"SerialNumber", d.udid},
             {"USBSerialNumber", d.udid}};
  } else {
    props = {{"ConnectionType", d.connection_type}, {"DeviceID", d.device_id}};
    if (d.network_address) {
      props["EscapedFullServiceName"] = d.udid + "._apple-mobdev2._tcp.local.";
      props["InterfaceIndex"] = 4;
      props["NetworkAddress"] = {{"$data", base64_encode(*d.network_address)}};
    }
    props["SerialNumber"] = d.udid;
  }
  props.update(d.properties);
  Json entry = {{"DeviceID", d.device_id}, {"MessageType", "Attached"}, {"Properties", props}};
  for (const auto& key : d.omit) {
    props.erase(key);
    entry["Properties"].erase(key);
    entry.erase(key);
  }
  return entry;
}

namespace {

Json detached_message(std::uint32_t device_id) { return {{"DeviceID", device_id}, {"MessageType", "Detached"}}; }

}  // namespace

void Attachments::start(const std::vector<DeviceEntry>& devices) {
  std::lock_guard lock(mutex_);
  slots_.clear();
  for (const auto& d : devices) {
    slots_.push_back({d, true});
    last_device_id_ = std::max(last_device_id_, d.device_id);
  }
}

std::vector<DeviceEntry> Attachments::attached() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> out;
  for (const auto& s : slots_) {
    if (s.attached) out.push_back(s.entry);
  }
  return out;
}

std::optional<DeviceEntry> Attachments::find(std::uint32_t device_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : slots_) {
    if (s.attached && s.entry.device_id == device_id) return s.entry;
  }
  return std::nullopt;
}

Attachments::Change Attachments::detach(const std::string& udid) {
  std::lock_guard lock(mutex_);
  Change change;
  for (auto& s : slots_) {
    if (!s.attached || s.entry.udid != udid) continue;
    s.attached = false;
    change.device_ids.push_back(s.entry.device_id);
    for (const auto& queue : listeners_) queue->push(detached_message(s.entry.device_id));
  }
  if (change.device_ids.empty()) return {udid + " is not attached", {}, 0};
  change.connections_cut = cut_locked(udid);
  return change;
}

Attachments::Change Attachments::attach(const std::string& udid, bool keep_ids) {
  std::lock_guard lock(mutex_);
  bool known = false;
  Change change;
  for (auto& s : slots_) {
    if (s.entry.udid != udid) continue;
    known = true;
    if (s.attached) continue;
    s.attached = true;
    if (!keep_ids) s.entry.device_id = ++last_device_id_;
    change.device_ids.push_back(s.entry.device_id);
    for (const auto& queue : listeners_) queue->push(device_record(s.entry));
  }
  if (!known) return {udid + " is no device of the scenario", {}, 0};
  if (change.device_ids.empty()) return {udid + " is attached already", {}, 0};
  return change;
}

Attachments::Change Attachments::reset(const std::string& udid) {
  std::lock_guard lock(mutex_);
  const bool known = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.entry.udid == udid; });
  if (!known) return {udid + " is no device of the scenario", {}, 0};
  return {{}, {}, cut_locked(udid)};
}

std::shared_ptr<EventQueue> Attachments::listen() {
  auto queue = std::make_shared<EventQueue>();
  std::lock_guard lock(mutex_);
  // Under the same lock as every change, so that no change falls between the list and the events.
  for (const auto& s : slots_) {
    if (s.attached) queue->push(device_record(s.entry));
  }
  listeners_.push_back(queue);
  return queue;
}

void Attachments::unlisten(const std::shared_ptr<EventQueue>& queue) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, queue);
}

std::unique_ptr<Attachments::Hold> Attachments::hold(std::uint32_t device_id, int fd) {
  std::lock_guard lock(mutex_);
  auto slot = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.attached && s.entry.device_id == device_id; });
  if (slot == slots_.end()) return nullptr;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  const std::uint64_t id = next_hold_++;
  connections_.push_back({id, slot->entry.udid, copy});
  return std::make_unique<Hold>(*this, id);
}

Attachments::Hold::~Hold() { owner_.release(id_); }

void Attachments::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(connections_.begin(), connections_.end(), [id](const Connection& c) { return c.id == id; });
  if (it == connections_.end()) return;
  ::close(it->fd);
  connections_.erase(it);
}

int Attachments::cut_locked(const std::string& udid) {
  int cut = 0;
  for (const auto& c : connections_) {
    if (c.udid != udid) continue;
    // Both directions, abruptly: the client's reads end and its writes fail, TLS or not, and the
    // thread serving the connection wakes from its blocking read and ends.
    ::shutdown(c.fd, SHUT_RDWR);
    ++cut;
  }
  return cut;
}

}  // namespace phone_sim
