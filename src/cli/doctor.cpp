/*
 * Runs the doctor's steps in order against one shared probe and prints a report as text or JSON.
 * Each step becomes a StepReport, and later steps look back at these reports to decide whether
 * they can run. One deadline covers the whole sequence; once it passes, the remaining steps are
 * reported as skipped. Nothing is printed until the loop has ended, and the exit status comes from
 * the same reports.
 */
#include "cli/doctor.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/escape.hpp"
#include "cli/timeout.hpp"

namespace trovia::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

std::string_view status_word(StepStatus status) {
  switch (status) {
    case StepStatus::Ok: return "ok";
    case StepStatus::Fail: return "FAIL";
    case StepStatus::Skipped: break;
  }
  return "skipped";
}

std::string_view json_status(StepStatus status) {
  switch (status) {
    case StepStatus::Ok: return "ok";
    case StepStatus::Fail: return "fail";
    case StepStatus::Skipped: break;
  }
  return "skipped";
}


template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A skipped step counts against readiness just as a failed one does.
bool ready(std::span<const StepReport> steps) {
  return std::ranges::all_of(steps, [](const StepReport& s) { return s.status == StepStatus::Ok; });
}

// Reports carry no StepId, so the id is matched by position: done[i] must belong to
// doctor::steps()[i]. A step without a report yet counts as not succeeded, so a step's needs must
// come before it in the list.
bool succeeded(std::span<const StepReport> done, doctor::StepId id) {
  const auto all = doctor::steps();
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (all[i].id == id) return done[i].status == StepStatus::Ok;
  }
  return false;
}

}  // namespace

std::string format_report_lines(std::span<const StepReport> steps) {
  std::string out;
  for (const auto& step : steps) {
    // The status is padded to eight columns, one more than "skipped", so the titles line up.
    out += fmt::format("{:<8}{}", status_word(step.status), step.title);
    if (!step.detail.empty()) out += fmt::format(" ({})", escape_controls(step.detail));
    if (step.advice) out += fmt::format(": {}", escape_controls(*step.advice));
    out += '\n';
  }
  return out;
}

std::string format_report_json(const doctor::Facts& facts, std::span<const StepReport> steps) {
  Json connections = Json::array();
  for (auto kind : facts.connections) connections.push_back(connection_word(kind));
  Json report_steps = Json::array();
  for (const auto& step : steps) {
    // Unlike the text report, details and advice are not passed through escape_controls: the JSON
    // writer does its own escaping. An empty detail becomes null.
    report_steps.push_back({{"step", step.key},
                            {"title", step.title},
                            {"status", json_status(step.status)},
                            {"detail", step.detail.empty() ? Json(nullptr) : Json(step.detail)},
                            {"advice", or_null(step.advice)}});
  }
  Json report = {{"udid", facts.udid},
                 {"name", or_null(facts.name)},
                 {"connections", connections},
                 {"ios_version", or_null(facts.ios_version)},
                 {"product_type", or_null(facts.product_type)},
                 {"developer_mode", developer_mode_word(facts.developer_mode)},
                 {"mounted_images", or_null(facts.mounted_images)},
                 {"ready", ready(steps)},
                 {"steps", report_steps}};
  // Text from the phone need not be UTF-8: a byte that is not becomes U+FFFD rather than an abort.
  return report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

asio::awaitable<int> run_doctor(Doctor request, Clock::duration limit, Settings settings) {
  // The limit is turned into a fixed end time that all steps share: with a limit of 30 seconds, a
  // first step that takes 12 leaves 18 for the rest.
  const auto deadline = Clock::now() + limit;
  auto probe = doctor::start(request.udid, std::move(settings));
  // Facts are copied before the first step, so the report has something to show even if that step
  // runs out of time.
  doctor::Facts facts = doctor::facts_of(*probe);
  std::vector<StepReport> reports;
  bool out_of_time = false;
  for (const auto& step : doctor::steps()) {
    StepReport report{step.key, step.title, StepStatus::Skipped, {}, std::nullopt};
    const bool reachable =
        !out_of_time && std::ranges::all_of(step.needs, [&](doctor::StepId id) { return succeeded(reports, id); });
    if (reachable) {
      // The clock may pass the deadline between steps, so the remaining time is held at zero or
      // above.
      auto outcome = co_await with_timeout(step.check(probe), std::max(deadline - Clock::now(), Clock::duration{}));
      // The clock is checked before the outcome, so a step that finishes at or after the deadline
      // is reported as a timeout even if it succeeded.
      if (Clock::now() >= deadline) {
        // The abandoned step may still be writing its facts: keep those of the steps before it.
        out_of_time = true;
        report.status = StepStatus::Fail;
        report.advice = Error(tethra::TethraError(tethra::TethraError::Kind::Timeout)).display();
      } else if (!outcome) {
        report.status = StepStatus::Fail;
        report.advice = outcome.error().display();
      } else {
        report.detail = std::move(outcome->detail);
        report.advice = std::move(outcome->advice);
        // A check can complete without an error and still fail: advice in its outcome is what
        // marks the failure.
        report.status = report.advice ? StepStatus::Fail : StepStatus::Ok;
      }
      if (!out_of_time) facts = doctor::facts_of(*probe);
    }
    // Skipped steps are recorded too; leaving one out would shift the positions that succeeded
    // relies on.
    reports.push_back(std::move(report));
  }
  const std::string text = request.json ? format_report_json(facts, reports) : format_report_lines(reports);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return ready(reports) ? exit_success : exit_failure;
}

}  // namespace trovia::cli
