#pragma once
// The one line drawn in place on standard error at a terminal, shared by everything the command
// shows while it works. Whatever writes to the terminal next (a message, a log line, a failure's
// sentence) clears it first, so that nothing lands on the end of it.
#include <string_view>

#include "core/reporter.hpp"

namespace trovia::cli {

void draw_status_line(std::string_view text);
void clear_status_line();
// Clears the line for good: the command's answer follows, and work abandoned at the time limit
// may still report progress from another thread.
void close_status_line();

// What the core reports, on this terminal: announcements always on standard error, the status
// line only when standard error is a terminal.
Reporter terminal_reporter();

}  // namespace trovia::cli
