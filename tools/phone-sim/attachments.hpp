#pragma once
// Which of the scenario's devices are plugged in, as the daemon sees it, changed while the
// simulator runs (the control channel): the device list and Connect follow it, the clients that
// listen are told of each change, and the connections that run through the daemon to a phone are
// cut when the phone goes, as pulling the cable cuts them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plist_json.hpp"
#include "scenario.hpp"

namespace phone_sim {

// The messages waiting for one listening client, and an eventfd that is readable while any wait.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void push(Json message);
  std::vector<Json> take();
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mutex_;
  std::vector<Json> messages_;
  int wake_fd_;
};

class Attachments {
 public:
  // Every device of the scenario starts attached.
  void start(const std::vector<DeviceEntry>& devices);

  // The device list as it is now, in the scenario's order.
  std::vector<DeviceEntry> attached() const;
  std::optional<DeviceEntry> find(std::uint32_t device_id) const;

  struct Change {
    std::string error;  // empty: done
    std::vector<std::uint32_t> device_ids;
    int connections_cut = 0;
  };
  // Every entry of the phone leaves the list: listeners get Detached, and the connections through
  // the daemon to the phone are shut down.
  Change detach(const std::string& udid);
  // The phone's entries come back, under new device numbers as the real daemon gives a device
  // plugged in again, or under their old ones with keep_ids; listeners get Attached.
  Change attach(const std::string& udid, bool keep_ids);
  // Shuts the phone's connections down and leaves it listed: the phone dropped its tunnel.
  Change reset(const std::string& udid);

  // A new listener, its queue already holding Attached for every device attached now.
  std::shared_ptr<EventQueue> listen();
  void unlisten(const std::shared_ptr<EventQueue>& queue);

  // A connection through the daemon to a port of an attached device, registered until dropped.
  class Hold {
   public:
    Hold(Attachments& owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Attachments& owner_;
    std::uint64_t id_;
  };
  // Null when the device is not attached (any more): the Connect is refused.
  std::unique_ptr<Hold> hold(std::uint32_t device_id, int fd);

 private:
  struct Slot {
    DeviceEntry entry;
    bool attached = true;
  };
  struct Connection {
    std::uint64_t id;
    std::string udid;
    int fd;  // a duplicate of the connection's socket, so that its number is never reused while registered
  };

  int cut_locked(const std::string& udid);
  void release(std::uint64_t id);

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::uint32_t last_device_id_ = 0;
  std::vector<std::shared_ptr<EventQueue>> listeners_;
  std::vector<Connection> connections_;
  std::uint64_t next_hold_ = 1;
};

// The Attached message of a device, which is also its entry in the device list.
Json device_record(const DeviceEntry& device);

}  // namespace phone_sim
