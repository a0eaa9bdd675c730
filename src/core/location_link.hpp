#pragma once
// The open link to one phone's location service: everything a location action needs, opened once
// and kept for as many actions as the caller sends. The one-shot commands open it, send one action
// and close it; a held session keeps it for as long as the phone stays.
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/settings.hpp"
#include "tethra/device/provider.hpp"
#include "tethra/plist/value.hpp"

namespace tethra {
class SimulateLocation;
}

namespace trovia {

// What an action does on the location service of a phone before iOS 17, which takes plain
// messages instead of CoreDevice actions.
using ClassicStep = std::function<asio::awaitable<Result<void>>(tethra::SimulateLocation&)>;

// One action in both of the phone's languages: a CoreDevice action with its input (one of
// tethra::core_device's), and what the classic service gets instead.
struct LocationAction {
  std::string action;
  tethra::plist::Dictionary input;
  ClassicStep classic;
};

LocationAction set_action(double latitude, double longitude);
LocationAction clear_action();

class LocationLink {
 public:
  struct State;

  // Developer tools, then the tunnel and the service table and the location service, or the
  // classic image and its service; the provider is borrowed for the opening only.
  // Progress and the announcement that the developer tools were loaded go to the reporter.
  // The tunnel's own tasks run on `background`, by default on the caller's executor: a caller on
  // a strand passes the executor under it, since the tunnel keeps its own strand and a strand of
  // a strand costs every one of its hand-offs twice.
  static asio::awaitable<Result<LocationLink>> open(tethra::TethraProvider& provider, Settings settings,
                                                    Reporter reporter, asio::any_io_executor background = {});

  LocationLink(LocationLink&&) noexcept;
  LocationLink& operator=(LocationLink&&) noexcept;
  ~LocationLink();

  bool classic() const;
  // One action; the phone's answer (CoreDevice) or the message written and flushed (classic).
  asio::awaitable<Result<void>> perform(LocationAction action);
  // The classic service never answers, so only a clean shutdown shows that all of it went out;
  // the tunnel's connections need nothing beyond being dropped.
  asio::awaitable<Result<void>> close();

 private:
  explicit LocationLink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trovia
