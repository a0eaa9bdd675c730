#pragma once
// One logger per module, named like the module ("tethra::usbmuxd"), so that target=level
// directives select them. The program decides the sinks and each target's level once at start;
// loggers made later pick up the same decision.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace tethra::log {

using LevelResolver = std::function<spdlog::level::level_enum(std::string_view target)>;

// Installs the sinks and the level rule for every logger, existing and future.
void configure(std::vector<spdlog::sink_ptr> sinks, LevelResolver resolver);

// The logger of a module, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A target name usable as a template argument.
template <std::size_t N>
struct TargetName {
  char text[N];
  constexpr TargetName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A module's logger, looked up once. Each source file names its own:
//   constexpr auto& logger = log::module<"tethra::usbmuxd">;
template <TargetName Target>
const std::shared_ptr<spdlog::logger>& module() {
  static const auto instance = get(Target.view());
  return instance;
}

}  // namespace tethra::log
