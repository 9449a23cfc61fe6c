// Phases that start from the collected tests: fixture-name validation, strict mode and selection.

#include "pipeline/transitions/collected.h"

#include <fmt/format.h>

#include "bridge/signals.h"
#include "edit_distance/edit_distance.h"
#include "filter/last_failed.h"
#include "log/log.h"
#include "pipeline/pipeline.h"
#include "pipeline/session_start.h"
#include "pipeline/strict_mode.h"
#include "pipeline/transitions/query_filter.h"

namespace quorvel::pipeline {
namespace transitions {

std::string format_fixture_errors(const std::vector<std::pair<types::NodeId, std::string>>& unknown,
                                  const std::vector<std::string>& known) {
  std::vector<std::string> lines;
  for (const auto& [node_id, name] : unknown) {
    if (auto suggestion = edit_distance::closest_match(name, known, 2))
      lines.push_back(
          fmt::format("  {} - fixture '{}' not found (did you mean '{}'?)", node_id.view(), name, *suggestion));
    else lines.push_back(fmt::format("  {} - fixture '{}' not found", node_id.view(), name));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace transitions

Step Pipeline::validate() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v)) return fail(unreachable("validate", "Collected"));
  auto& collected = std::get<PipelinePhase::Collected>(phase.v);
  auto make_reporter = [this] { return shared.make_error_reporter(); };
  auto unknown = bridge::validate_fixture_names(collected.session, collected.items);
  // A Ctrl+C that lands in the check is the user stopping the run, not a broken test file.
  if (bridge::signal_interrupted()) return Transition::exit(types::exit_code::kStopped);
  if (!unknown) return Transition::exit(early_exit_with_error({std::move(unknown).error()}, make_reporter));
  if (unknown->empty()) return Transition::next(std::move(*this));
  auto known = bridge::registered_fixture_names(collected.session);
  std::string message = "ERROR collecting tests\n" +
                        transitions::format_fixture_errors(*unknown, known ? *known : std::vector<std::string>{});
  types::CollectError error{types::CollectError::Message{std::move(message)}};
  return Transition::exit(early_exit_with_error({std::move(error)}, make_reporter));
}

namespace {

constexpr std::string_view kCollectedTarget = "_quorvel::pipeline::transitions::collected";

/// The -E expression of `run` or `debug`; other commands have none.
const std::optional<std::string>& selection_expression(const config::cli::Command& command) {
  static const std::optional<std::string> kNone;
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) return run->filter.expression;
  if (auto debug = std::get_if<config::cli::DebugArgs>(&command.v)) return debug->filter.expression;
  return kNone;
}

}  // namespace

Step Pipeline::strict_or_skip() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v))
    return fail(unreachable("strict_or_skip", "Collected"));
  auto& collected = std::get<PipelinePhase::Collected>(phase.v);
  const config::Config& c = shared.config;

  // Strict mode decides first what runs and what is held back; the filters below never
  // release a held-back test.
  auto strict = apply_strict_mode(shared, std::move(collected.items), std::move(collected.violations));
  if (auto code = std::get_if<types::ExitCode>(&strict)) return Transition::exit(*code);
  auto& split = std::get<StrictSplit>(strict);
  // Already narrowed to the node ids: collection selected them, and strict mode only holds
  // tests back.
  std::vector<types::TestItemPtr> tests = std::move(split.items);

  if (const auto& expression = selection_expression(shared.command)) {
    auto filtered = transitions::apply_query_dsl_filter(std::move(tests), *expression,
                                                        [this] { return shared.make_error_reporter(); });
    if (auto code = std::get_if<types::ExitCode>(&filtered)) return Transition::exit(*code);
    tests = std::move(std::get<std::vector<types::TestItemPtr>>(filtered));
  }

  if (c.filter.failed == config::FailedMode::Only) {
    // Only failures of tests that are there and selected count: a failure of a test since
    // renamed or deleted, or outside the paths and filters of this run, leaves the selected
    // tests to run as if no failure were recorded.
    std::size_t total = tests.size();
    auto [failed, others] = filter::partition_by_failed(std::move(tests), shared.cache.get().last_failed_ids());
    if (failed.empty()) {
      tests = std::move(others);
      QLOG(Info, kCollectedTarget, "no recorded failures \u2014 running all tests", {log::field("count", total)});
    } else {
      tests = std::move(failed);
      QLOG(Info, kCollectedTarget, "running tests in --failed=only mode",
           {log::field("running", tests.size()), log::field("total", total)});
    }
  } else if (c.filter.failed == config::FailedMode::First) {
    tests = filter::sort_failed_first(std::move(tests), shared.cache.get().last_failed_ids());
  }

  PipelinePhase::Ready ready{std::move(tests), std::move(split.withheld), std::move(split.violations),
                             std::move(split.suite_lines), std::move(collected.session)};
  phase.v = std::move(ready);
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
