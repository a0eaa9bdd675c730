#pragma once
// The log filter of trovia-cli: a default level and per-target levels, read from directives such
// as "debug" or "info,tethra::xpc=trace".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace trovia::cli {

class LogFilter {
 public:
  // Directives are separated by commas. A bare level sets the default; "target=level" sets the
  // level of that target and of the modules below it. Directives that do not parse are ignored;
  // without any that parse, only errors pass.
  static LogFilter parse(std::string_view directives);

  // The level of the longest target that names this logger or a module above it, else the default.
  spdlog::level::level_enum level_for(std::string_view logger) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view word);

// Text lines on standard output; ANSI colours unless `no_color`, whether or not the output is
// a terminal.
std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> make_log_sink(bool no_color);

// Installs the process's log subscriber: text lines on standard output, coloured unless
// `no_color`, filtered by `directives`.
void install_logging(std::string_view directives, bool no_color);
// The same with the lines on standard error: for the doctor, whose standard output is its report.
void install_logging_on_stderr(std::string_view directives, bool no_color);

}  // namespace trovia::cli
