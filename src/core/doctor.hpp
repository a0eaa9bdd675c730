#pragma once
// The doctor: everything a location command needs, checked one step at a time in the order the
// command meets it, so that a person learns which one stands in the way and what fixes it. It only
// reads: it mounts, downloads, uploads and invokes nothing.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/phones.hpp"

namespace trovia::doctor {

enum class StepId {
  Daemon,
  Listed,
  PairingRecord,
  Session,
  Version,
  DeveloperMode,
  Image,
  Files,
  Build,
  Tunnel,
  Services,
};

// What the steps learnt about the phone; a fact that no step reached stays empty.
struct Facts {
  std::string udid;
  std::optional<std::string> name;
  std::vector<ConnectionKind> connections;
  std::optional<std::string> ios_version;
  std::optional<std::string> product_type;
  DeveloperMode developer_mode = DeveloperMode::Unknown;
  // The "DiskImageType" of each mounted image, once the list was read.
  std::optional<std::vector<std::string>> mounted_images;
};

// A step that ran to its end. With `advice`, the step failed and the advice is the one action that
// fixes it; `detail` is what the step found (an address, a version, the images mounted).
struct Outcome {
  std::string detail;
  std::optional<std::string> advice;
};

// What the steps hand on to each other: the daemon's address, the route to the phone, the pairing
// record, the tunnel. Shared with each running step, which the time limit may abandon.
struct Probe;

using Check = asio::awaitable<Result<Outcome>> (*)(std::shared_ptr<Probe>);

struct Step {
  StepId id;
  std::string_view key;    // its name in the JSON report
  std::string_view title;  // its name on a line of the report
  // The steps whose success this one builds on: when one of them did not succeed, it is skipped.
  std::span<const StepId> needs;
  Check check;
};

// Every step, in the order they run and are reported.
std::span<const Step> steps();

// The advice when usbmuxd cannot be reached. On macOS the system runs usbmuxd and starts it when
// asked, so there is nothing to start: reconnecting the phone is what a person can do there.
std::string unreachable_daemon_advice(bool on_macos);

// The daemon is the one that `settings` names.
std::shared_ptr<Probe> start(std::string udid, Settings settings);
// The facts so far. Read only while no step runs.
Facts facts_of(const Probe& probe);

}  // namespace trovia::doctor
