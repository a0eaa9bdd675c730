#pragma once
// The phone inventory and the choice of one phone by its UDID.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/reporter.hpp"
#include "core/settings.hpp"
#include "tethra/device/provider.hpp"

namespace trovia {

enum class ConnectionKind { Usb, Wifi };
enum class DeveloperMode { On, Off, Unknown };

// The words of list's columns, which doctor and the JSON of live and serve use too.
std::string_view connection_word(ConnectionKind kind);
std::string_view developer_mode_word(DeveloperMode mode);

// One row of "list".
struct Phone {
  std::string udid;
  std::string name;
  ConnectionKind connection = ConnectionKind::Usb;
  DeveloperMode developer_mode = DeveloperMode::Unknown;
};

// Every phone attached to the daemon that `settings` names, in display order.
// A phone that keeps the list waiting is named through the reporter.
asio::awaitable<Result<std::vector<Phone>>> phones(Settings settings, Reporter reporter = {});

// The route to the phone with this UDID, USB preferred; Unreachable when the daemon has none.
asio::awaitable<Result<std::unique_ptr<tethra::TethraProvider>>> provider(std::string udid, Settings settings);

}  // namespace trovia
