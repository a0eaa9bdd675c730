#pragma once
// One logger per module, named like the module ("tethra::usbmuxd"), so that target=level
// directives select them. The program decides the sinks and each target's level once at start;
// loggers made later pick up the same decision.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace tethra::log {

using LevelResolver = std::function<spdlog::level::level_enum(std::string_view target)>;

// Installs the sinks and the level rule for every logger, existing and future.
void configure(std::vector<spdlog::sink_ptr> sinks, LevelResolver resolver);

// The logger of a module, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace tethra::log
