#pragma once
// The doctor's report: each step run under the command's time limit, then one line per step, or
// one JSON object, on standard output.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/doctor.hpp"

namespace trovia::cli {

enum class StepStatus { Ok, Fail, Skipped };

struct StepReport {
  std::string_view key;
  std::string_view title;
  StepStatus status = StepStatus::Skipped;
  std::string detail;
  std::optional<std::string> advice;  // with Fail only
};

// "ok      phone listed (usb, wifi)", "FAIL    iOS version (17.2): <advice>", "skipped tunnel handshake",
// each with its line feed. Text from the phone is escaped as in "list".
std::string format_report_lines(std::span<const StepReport> steps);

// One JSON object and a line feed: the phone's facts, whether it is ready, and every step.
std::string format_report_json(const doctor::Facts& facts, std::span<const StepReport> steps);

// Runs every step within `limit` and prints the report; 0 when a location command would work now,
// 1 otherwise.
asio::awaitable<int> run_doctor(Doctor request, std::chrono::steady_clock::duration limit, Settings settings);

}  // namespace trovia::cli
