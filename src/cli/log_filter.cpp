#include "cli/log_filter.hpp"

#include <memory>

#include <spdlog/pattern_formatter.h>

#include "cli/ascii.hpp"
#include "cli/status_line.hpp"
#include "tethra/base/log.hpp"

namespace trovia::cli {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A blank inside the name, as in "my target=debug", makes the directive invalid; blanks around it
// are trimmed before this check.
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == ' ' || c == '\t' || c == '=') return false;
  }
  return true;
}

// Whether `target` names this logger or one of the modules that contain it.
bool covers(std::string_view target, std::string_view logger) {
  // The "::" test keeps a match on module borders: "tethra::xpc" covers "tethra::xpc::frame" but
  // not "tethra::xpcs".
  if (!logger.starts_with(target)) return false;
  return logger.size() == target.size() || logger.substr(target.size()).starts_with("::");
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  struct Name {
    std::string_view word;
    spdlog::level::level_enum level;
  };
  static constexpr Name names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},    {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},   {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const Name& n : names) {
    if (equals_ignoring_case(word, n.word)) return n.level;
  }
  return std::nullopt;
}

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    // Without a comma the piece just taken was the last, and the empty rest ends the loop.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);

    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // The last valid bare level wins, so "debug,info" gives info; an unknown word leaves the
      // default as it was.
      if (auto level = parse_level(directive)) filter.default_level_ = *level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (!level || !is_valid_target(target)) continue;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.targets_, [&](const auto& t) { return t.first == target; });
    filter.targets_.emplace_back(std::string(target), *level);
  }
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view logger) const {
  spdlog::level::level_enum level = default_level_;
  std::size_t longest = 0;
  for (const auto& [target, target_level] : targets_) {
    // The longest covering target wins, whatever the order of the directives. With
    // "tethra::xpc=trace,tethra=info", the logger "tethra::xpc::frame" matches lengths 11 and 6
    // and gets trace.
    if (target.size() > longest && covers(target, logger)) {
      longest = target.size();
      level = target_level;
    }
  }
  return level;
}

namespace {

// Log lines share the terminal with the progress line, which is cleared first so that no line
// starts at the end of it.
template <typename Sink>
class ClearingSink final : public Sink {
 public:
  using Sink::Sink;
  // The order matters: clearing after the write could wipe the log line instead of the progress
  // line.
  void log(const spdlog::details::log_msg& message) override {
    clear_status_line();
    Sink::log(message);
  }
};

template <typename Sink>
std::shared_ptr<Sink> styled_sink(bool no_color) {
  auto sink = std::make_shared<ClearingSink<Sink>>(no_color ? spdlog::color_mode::never : spdlog::color_mode::always);
  // The "Z" in the pattern is plain text and is true only because the formatter is told to use
  // UTC. The colour covers the level word alone, between %^ and %$.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> make_log_sink(bool no_color) {
  return styled_sink<spdlog::sinks::stdout_color_sink_mt>(no_color);
}

void install_logging(std::string_view directives, bool no_color) {
  // The directives are parsed while the callback is being created, and the filter keeps its
  // targets as strings of its own, so the text behind `directives` need not outlive this call.
  tethra::log::configure({make_log_sink(no_color)}, [filter = LogFilter::parse(directives)](std::string_view logger) {
    return filter.level_for(logger);
  });
}

void install_logging_on_stderr(std::string_view directives, bool no_color) {
  tethra::log::configure({styled_sink<spdlog::sinks::stderr_color_sink_mt>(no_color)},
                         [filter = LogFilter::parse(directives)](std::string_view logger) {
                           return filter.level_for(logger);
                         });
}

}  // namespace trovia::cli
