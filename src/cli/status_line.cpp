#include "cli/status_line.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace trovia::cli {
namespace {

// Progress comes from the runtime's workers, a failure's sentence from the main thread.
std::mutex status_mutex;
bool status_drawn = false;
bool status_closed = false;

}  // namespace

void draw_status_line(std::string_view text) {
  std::lock_guard lock(status_mutex);
  if (status_closed) return;
  // Carriage return, the new text, then clear whatever a longer former text left on the right.
  std::fprintf(stderr, "\r%.*s\x1b[K", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  status_drawn = true;
}

void clear_status_line() {
  std::lock_guard lock(status_mutex);
  if (!status_drawn) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  status_drawn = false;
}

void close_status_line() {
  clear_status_line();
  std::lock_guard lock(status_mutex);
  status_closed = true;
}

Reporter terminal_reporter() {
  Reporter reporter;
  reporter.say = [](std::string_view line) {
    clear_status_line();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  if (::isatty(STDERR_FILENO) == 1) {
    reporter.status = [](std::string_view text) {
      if (text.empty()) {
        clear_status_line();
      } else {
        draw_status_line(text);
      }
    };
  }
  return reporter;
}

}  // namespace trovia::cli
