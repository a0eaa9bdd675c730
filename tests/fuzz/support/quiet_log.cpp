// Linked into every fuzz target. The readers log what they refuse, at error level, and a line
// written to the terminal per input cost most of a target's time. Every logger goes to a sink
// that drops the lines instead, at the most detailed level, so that the formatting of what the
// phone sent (escaping, redacted renderings) is still run on every input.
#include <memory>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "tethra/base/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tethra::log::configure({std::make_shared<spdlog::sinks::null_sink_mt>()},
                         [](std::string_view) { return spdlog::level::trace; });
  return 0;
}
