#pragma once
// Every log line of every module, at every level, while a LogCapture lives: a test reads what a
// layer logged without a terminal or a file between.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tethra/base/log.hpp"

namespace tethra::test {

// Keeps each line as "<level> <message>" ("debug Reading 16 bytes from muxer"), without a line end.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}
};

// On its end the log goes back to the default of errors only, on standard output.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::configure({sink_}, [](std::string_view) { return spdlog::level::trace; });
  }
  ~LogCapture() {
    log::configure({std::make_shared<spdlog::sinks::stdout_color_sink_mt>()},
                   [](std::string_view) { return spdlog::level::err; });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return sink_->lines; }
  // Every line, each followed by a line feed.
  std::string all() const {
    std::string text;
    for (const auto& line : sink_->lines) text += line + "\n";
    return text;
  }
  // Whether one line holds `text`.
  bool contains(std::string_view text) const {
    for (const auto& line : sink_->lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tethra::test
