#include "tethra/base/log.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace tethra::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  LevelResolver resolver;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Called with the registry mutex held, so a resolver must not call get() or configure(). Without a
// resolver, errors and above are logged.
spdlog::level::level_enum level_for(Registry& r, std::string_view target) {
  return r.resolver ? r.resolver(target) : spdlog::level::err;
}

}  // namespace

void configure(std::vector<spdlog::sink_ptr> sinks, LevelResolver resolver) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.resolver = std::move(resolver);
  // Callers hold on to their loggers, so these are changed in place; new objects would leave the
  // old ones on the former sinks.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = r.sinks;
    logger->set_level(level_for(r, name));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  // With no sinks configured, output goes to the console. The sink is stored, so later loggers
  // share it.
  if (r.sinks.empty()) r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  logger->set_level(level_for(r, target));
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace tethra::log
