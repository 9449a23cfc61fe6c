/*
 * Applies the configured strict-marker mode to the collected items. If the mode is unset or Off,
 * the items pass through untouched. Abort prints any violations found, fills the JSON and JUnit
 * reports of a run command and ends with an exit code. Any other mode withholds items named by a
 * per-test violation and turns suite-wide violations into report lines. Later, held_back_message
 * gives a withheld item's error by its node id.
 */
#include "pipeline/strict_mode.h"

#include <unordered_set>

#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/print.h"
#include "reporter/session.h"

namespace quorvel::pipeline {

namespace {

/// Prints the violations and writes the report files of `run`; the run's exit code.
types::ExitCode abort_run(const PipelineShared& shared, const std::vector<strict::StrictViolation>& violations) {
  std::vector<std::string> lines;
  lines.reserve(violations.size());
  for (const auto& v : violations) lines.push_back(strict::format_violation_line(v));
  reporter::print_strict_abort(lines, shared.use_color);

  // The code starts at 3, and a report's finish can only raise it. A finish answering 255 is
  // ignored, and a finish answering 1 leaves 3.
  types::ExitCode code = 3;
  auto run = std::get_if<config::cli::RunArgs>(&shared.command.v);
  // Only a run command carries report paths, so other commands stop once the lines are printed.
  if (run == nullptr) return code;
  auto raise = [&](types::ExitCode c) {
    if (c != 255 && c > code) code = c;
  };
  reporter::ReporterSession session;
  if (run->json) {
    reporter::JsonReporter json(*run->json);
    for (std::size_t i = 0; i < violations.size(); ++i) {
      auto t = violations[i].per_test();
      // A violation tied to no test is filed under the node id "<strict>".
      json.push(
          reporter::CtrfTest{t ? t->node_id.str() : std::string("<strict>"), "failed", 0.0, lines[i], std::nullopt});
    }
    raise(json.finish({}, false, session));
  }
  if (run->junit_xml) {
    reporter::JunitReporter junit(*run->junit_xml);
    for (std::size_t i = 0; i < violations.size(); ++i) {
      auto t = violations[i].per_test();
      junit.record_strict_violation(t ? std::optional<std::string>(t->node_id.str()) : std::nullopt, lines[i]);
    }
    raise(junit.finish({}, false, session));
  }
  return code;
}

}  // namespace

std::variant<StrictSplit, types::ExitCode> apply_strict_mode(const PipelineShared& shared,
                                                             std::vector<types::TestItemPtr> items,
                                                             std::vector<bridge::RawViolation> raw) {
  const auto& mode = shared.config.markers.strict;
  if (!mode || *mode == config::StrictMode::Off) return StrictSplit{std::move(items), {}, {}, {}};

  // The configuration violations come first, then those from collection, and lines[i] in abort_run
  // relies on this same order.
  std::vector<strict::StrictViolation> violations = strict::check_config(shared.config.markers.undescribed);
  for (auto& v : strict::check_collected(std::move(raw))) violations.push_back(std::move(v));

  if (*mode == config::StrictMode::Abort) {
    if (!violations.empty()) return abort_run(shared, violations);
    return StrictSplit{std::move(items), {}, std::move(violations), {}};
  }

  std::vector<std::string> suite_lines;
  for (const auto& v : violations)
    if (v.suite()) suite_lines.push_back(strict::format_violation_line(v));
  std::unordered_set<std::string_view> named;
  for (const auto& v : violations)
    if (auto t = v.per_test()) named.insert(t->node_id.view());
  StrictSplit split;
  // An item is withheld when at least one per-test violation names its node id. Several violations
  // for one test collapse in the set.
  for (auto& item : items)
    (named.contains(item->node_id.view()) ? split.withheld : split.items).push_back(std::move(item));
  split.violations = std::move(violations);
  split.suite_lines = std::move(suite_lines);
  return split;
}

std::optional<std::string> held_back_message(const std::vector<strict::StrictViolation>& violations,
                                             std::string_view node_id) {
  // When several violations name the node id, the first one in the list gives the message.
  for (const auto& v : violations)
    if (auto t = v.per_test(); t && t->node_id.view() == node_id) return strict::per_test_error(*t);
  return std::nullopt;
}

}  // namespace quorvel::pipeline
