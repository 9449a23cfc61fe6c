// Phases that start from the collected tests: fixture-name validation, strict mode and selection.

#include "pipeline/transitions/collected.h"

#include <fmt/format.h>
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/collect.h"
#include "bridge/session.h"
#include "bridge/signals.h"
#include "cache/timing_cache.h"
#include "edit_distance/edit_distance.h"
#include "filter/grouping.h"
#include "filter/last_failed.h"
#include "filter/markers.h"
#include "filter/node_ids.h"
#include "log/log.h"
#include "pipeline/collection/registration.h"
#include "pipeline/execution/bridge_session.h"
#include "pipeline/execution/phases.h"
#include "pipeline/execution/pipeline_cache.h"
#include "pipeline/execution/plan.h"
#include "pipeline/pipeline.h"
#include "pipeline/served_files.h"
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

// The plan of the selected tests, made as the execute phase makes it and handed on to it, and the
// tests it runs in this process: every test of a serial plan; of a parallel one, the modules that
// must run here (an `inprocess` test, a batch sharing a `task` fixture, and the packages joined to
// it), or every test when such a batch holds most of the run. The import that runs a served file's
// tests then happens here, where it can be made before any test runs at no extra cost.
std::vector<types::TestItemPtr> run_here(PipelineShared& shared, bridge::FixtureSession& session,
                                         const std::vector<types::TestItemPtr>& tests,
                                         std::optional<execution::PlannedRun>& planned) {
  execution::PipelineCache cache(shared.cache.get());
  execution::BridgeSession ports(session);
  execution::ExecutionContext ctx;
  ctx.prescan_estimate = shared.prescan_estimate;
  ctx.config = &shared.config;
  ctx.cache = &cache;
  ctx.session = &ports;
  ctx.fixture_modules = &shared.fixture_modules;
  ctx.replaced_names = replaced_names(shared);
  planned = execution::plan_tests(tests, ctx);
  if (execution::plans_serial(planned->in, tests.size())) return tests;
  // In the order the files were collected, one pass: so are they imported.
  execution::ModulePlaces collected;
  std::string_view last;
  for (const auto& item : tests) {
    if (item->module_path() == last) continue;
    last = item->module_path();
    collected.try_emplace(std::string(last), collected.size());
  }
  auto host = execution::host_groups(planned->plan);
  std::stable_sort(host.begin(), host.end(), [&](const types::ModuleGroup* a, const types::ModuleGroup* b) {
    return execution::place_of(collected, *a) < execution::place_of(collected, *b);
  });
  std::vector<types::TestItemPtr> here;
  for (const auto* group : host) here.insert(here.end(), group->items.begin(), group->items.end());
  return here;
}

// Whether a served file holds one of `tests`.
bool holds_served(const PipelineShared& shared, const std::vector<types::TestItemPtr>& tests) {
  std::string_view last;
  for (const auto& item : tests) {
    if (item->module_path() == last) continue;
    last = item->module_path();
    if (shared.served_modules.contains(last)) return true;
  }
  return false;
}

// The tests of the served files that a recorded failure names and whose text does not prove their
// tests: whether a failure is still there only their import tells, and `--lf` decides by it. The
// served files ahead of the last of them come too, to be imported in order: an earlier file's
// import may change what a later one makes (a helper that wraps quorvel's parametrize), as it does
// in a run that imports every file.
std::vector<types::TestItemPtr> failures_unproven(PipelineShared& shared, const std::vector<types::TestItemPtr>& all) {
  std::unordered_set<std::string_view> named;
  for (const std::string& id : shared.cache.get().last_failed_ids()) {
    auto served = shared.served_modules.find(std::string_view(id).substr(0, id.find("::")));
    if (served == shared.served_modules.end() || named.contains(served->first)) continue;
    auto verdict = shared.scan_verdicts.find(served->first);
    if (verdict == shared.scan_verdicts.end() || !verdict->second.tests_proven) named.insert(served->first);
  }
  std::vector<types::TestItemPtr> out;
  if (named.empty()) return out;
  auto last = std::find_if(all.rbegin(), all.rend(),
                           [&](const types::TestItemPtr& t) { return named.contains(t->module_path()); });
  for (auto it = all.begin(); it != last.base(); ++it)
    if (shared.served_modules.find((*it)->module_path()) != shared.served_modules.end()) out.push_back(*it);
  return out;
}

// The tests of the served files that the selection left without a test although their text does
// not prove their tests. A served entry holds what an earlier import held, perhaps in another
// environment: where only the import names a file's tests (a parametrised test's cases), this
// run's import may hold one the selection takes, as a run without the module cache would find.
// Under `--lf` with failures found, a file no recorded failure names holds none of them.
std::vector<types::TestItemPtr> left_out_unproven(PipelineShared& shared, const std::vector<types::TestItemPtr>& all,
                                                  const std::vector<types::TestItemPtr>& selected) {
  // A file's docstring examples come from its text: they do not bring its import along.
  auto is_test = [](const types::TestItemPtr& t) { return !t->fn_name.view().starts_with(types::kDoctestPrefix); };
  std::unordered_set<std::string_view> kept;
  for (const auto& item : selected)
    if (is_test(item)) kept.insert(item->module_path());
  std::unordered_set<std::string_view> failed_files;
  const bool by_failures = shared.config.filter.failed == config::FailedMode::Only && shared.failures_selected;
  if (by_failures)
    for (const std::string& id : shared.cache.get().last_failed_ids())
      failed_files.insert(std::string_view(id).substr(0, id.find("::")));
  std::vector<types::TestItemPtr> out;
  std::unordered_set<std::string_view> judged;
  for (const auto& item : all) {
    const std::string_view module = item->module_path();
    if (!is_test(item) || kept.contains(module)) continue;
    auto served = shared.served_modules.find(module);
    if (served == shared.served_modules.end()) continue;
    auto [at, first] = judged.emplace(module);
    if (first) {
      auto verdict = shared.scan_verdicts.find(served->first);
      const bool proven = verdict != shared.scan_verdicts.end() && verdict->second.tests_proven;
      if (proven || (by_failures && !failed_files.contains(module))) {
        kept.insert(module);  // judged: its served tests stand for its import
        continue;
      }
    }
    out.push_back(item);
  }
  return out;
}

}  // namespace

Step Pipeline::strict() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v)) return fail(unreachable("strict", "Collected"));
  auto& collected = std::get<PipelinePhase::Collected>(phase.v);
  // Strict mode decides first what runs and what is held back; the selection never releases a
  // held-back test.
  auto strict = apply_strict_mode(shared, std::move(collected.items), std::move(collected.violations));
  if (auto code = std::get_if<types::ExitCode>(&strict)) return Transition::exit(*code);
  auto& split = std::get<StrictSplit>(strict);
  phase.v = PipelinePhase::Screened{std::move(split.items), std::move(split.withheld), std::move(split.violations),
                                    std::move(split.suite_lines), std::move(collected.session)};
  return Transition::next(std::move(*this));
}

Step Pipeline::take_served() && {
  if (!std::holds_alternative<PipelinePhase::Screened>(phase.v)) return fail(unreachable("take_served", "Screened"));
  auto& screened = std::get<PipelinePhase::Screened>(phase.v);
  const config::Config& c = shared.config;
  ServedFiles served(shared, screened.session);
  auto take = [&](const std::vector<types::TestItemPtr>& tests) -> std::variant<TakenServed, types::ExitCode> {
    TakenServed taken = served.take(tests, ServedChecks::All);
    // Kept now: a file imported after the replacing one may stop the run on a collection error,
    // and the run after it must know of the replacing one all the same.
    record_replacers(shared);
    if (taken.interrupted) return types::exit_code::kStopped;
    if (!taken.errors.empty())
      return early_exit_with_error(taken.errors, [this] { return shared.make_error_reporter(); });
    return taken;
  };
  // `--lf` decides once, on the true tests of every file a failure names: the served files among
  // them that only their import can tell about are imported first, serially and for workers
  // alike, so that no later import can take the failures away from a run narrowed to them.
  if (c.filter.failed == config::FailedMode::Only && !shared.served_modules.empty()) {
    auto named = failures_unproven(shared, screened.items);
    if (!named.empty()) {
      auto taken = take(named);
      if (auto code = std::get_if<types::ExitCode>(&taken)) return Transition::exit(*code);
      screened.items =
          merge_served(std::move(screened.items), std::get<TakenServed>(taken).changed, c, NarrowToNodeIds::Yes);
    }
  }
  // Already narrowed to the node ids: collection selected them, and strict mode only holds
  // tests back. Served files are checked against their import only where it happens before any
  // test runs.
  std::vector<types::TestItemPtr> all;
  if (!shared.served_modules.empty()) all = screened.items;
  auto selected = select(std::move(screened.items));
  if (auto code = std::get_if<types::ExitCode>(&selected)) return Transition::exit(*code);
  std::vector<types::TestItemPtr> tests = std::move(std::get<std::vector<types::TestItemPtr>>(selected));

  // Which served files to import here: those that hold a test that runs in this process (all of
  // them in a serial plan); either way, those the selection left out on their served tests alone,
  // which the workers would never see.
  // The plan of `tests` once made: whenever the tests change, it is made again or not at all.
  std::optional<execution::PlannedRun> planned;
  std::vector<types::TestItemPtr> to_check;
  if (!shared.served_modules.empty()) {
    if (holds_served(shared, tests)) to_check = run_here(shared, screened.session, tests, planned);
    if (all.size() != tests.size()) {
      auto left_out = left_out_unproven(shared, all, tests);
      to_check.insert(to_check.end(), left_out.begin(), left_out.end());
    }
  }
  bool was_replaced = shared.replacer_here.has_value();
  while (!to_check.empty()) {
    auto taken = take(to_check);
    if (auto code = std::get_if<types::ExitCode>(&taken)) return Transition::exit(*code);
    auto& changed = std::get<TakenServed>(taken).changed;
    // A file whose import replaced quorvel's names keeps the files after it here: their served
    // files, bound for workers until now, are imported here too.
    const bool replaced_here = shared.replacer_here && !was_replaced;
    was_replaced = shared.replacer_here.has_value();
    if (changed.empty() && !replaced_here) break;
    // The import is the truth: its tests take the served ones' place, and are selected as
    // collected tests are.
    all = merge_served(std::move(all), changed, c, NarrowToNodeIds::Yes);
    selected = select(all);
    if (auto code = std::get_if<types::ExitCode>(&selected)) return Transition::exit(*code);
    tests = std::move(std::get<std::vector<types::TestItemPtr>>(selected));
    planned.reset();
    // The import's tests may move the plan (cases that make a batch most of the run make the whole
    // run serial): a served file whose tests now run here is imported here too.
    to_check.clear();
    if (holds_served(shared, tests)) to_check = run_here(shared, screened.session, tests, planned);
  }

  screened.items = std::move(tests);
  PipelinePhase::Ready ready{std::move(screened), std::move(planned)};
  phase.v = std::move(ready);
  return Transition::next(std::move(*this));
}

std::variant<std::vector<types::TestItemPtr>, std::vector<types::CollectError>> Pipeline::select_imported(
    bridge::FixtureSession& session, const std::string& path, std::vector<types::TestItemPtr> imported,
    bool names_replaced, const std::optional<std::vector<std::string>>& environ) {
  ServedFiles served(shared, session);
  if (auto errors = served.take_imported(path, imported, names_replaced, environ); !errors.empty()) return errors;
  const config::Config& c = shared.config;
  std::vector<types::TestItemPtr> tests =
      filter::filter_by_node_ids(std::move(imported), c.filter.node_ids, c.filter.targets);
  if (const auto& expression = selection_expression(shared.command)) {
    // The expression held for the whole run already: it holds for these tests too.
    auto filtered = transitions::apply_query_dsl_filter(std::move(tests), *expression,
                                                        [this] { return shared.make_error_reporter(); });
    if (std::holds_alternative<types::ExitCode>(filtered)) return std::vector<types::TestItemPtr>{};
    tests = std::move(std::get<std::vector<types::TestItemPtr>>(filtered));
  }
  // A run narrowed to its recorded failures runs the failures among these tests; one that found
  // none runs every selected test. Which it is was decided before any test ran, on the imports of
  // every file a failure names whose text leaves it open.
  if (shared.failures_selected)
    return filter::filter_last_failed(std::move(tests), shared.cache.get().last_failed_ids());
  return tests;
}

std::variant<std::vector<types::TestItemPtr>, types::ExitCode> Pipeline::select(std::vector<types::TestItemPtr> tests) {
  const config::Config& c = shared.config;
  if (const auto& expression = selection_expression(shared.command)) {
    auto filtered = transitions::apply_query_dsl_filter(std::move(tests), *expression,
                                                        [this] { return shared.make_error_reporter(); });
    if (auto code = std::get_if<types::ExitCode>(&filtered)) return *code;
    tests = std::move(std::get<std::vector<types::TestItemPtr>>(filtered));
  }

  if (c.filter.failed == config::FailedMode::Only) {
    // Only failures of tests that are there and selected count: a failure of a test since
    // renamed or deleted, or outside the paths and filters of this run, leaves the selected
    // tests to run as if no failure were recorded.
    std::size_t total = tests.size();
    auto [failed, others] = filter::partition_by_failed(std::move(tests), shared.cache.get().last_failed_ids());
    shared.failures_selected = !failed.empty();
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
  return tests;
}

}  // namespace quorvel::pipeline
