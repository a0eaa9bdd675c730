#pragma once
// Frames and log capture for the device-connection tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tethra/base/endian.hpp"
#include "tethra/base/log.hpp"

namespace tethra::test {

// An Apple XML property list around the given body, written by hand so that the tests do not
// read back what our own writer produced.
inline std::string xml_plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

inline std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  tethra::bytes::append_be(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> length_prefixed(std::string_view body) {
  return length_prefixed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}
};

// Routes every log line at every level into `sink` while alive, then back to the default of
// errors only on standard output.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::configure({sink_}, [](std::string_view) { return spdlog::level::trace; });
  }
  ~LogCapture() {
    log::configure({std::make_shared<spdlog::sinks::stdout_color_sink_mt>()},
                   [](std::string_view) { return spdlog::level::err; });
  }
  const std::vector<std::string>& lines() const { return sink_->lines; }
  std::string all() const {
    std::string text;
    for (const auto& line : sink_->lines) text += line + "\n";
    return text;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tethra::test
