#pragma once
// The body of the execute phase: report held-back tests, plan, then run the steps in order
// (tests marked `inprocess`, arranged bundles, the main run) and end the process scope.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "parallel/phase.h"
#include "parallel/pool.h"
#include "pipeline/execution/plan.h"
#include "pipeline/execution/ports.h"
#include "pipeline/execution/serial.h"
#include "reporter/options.h"
#include "reporter/reporter.h"
#include "types/item.h"

namespace quorvel::pipeline::execution {

/// A test that strict mode held back, with the error text of its first violation.
struct HeldBack {
  types::TestItemPtr item;
  /// Absent when no per-test violation names the test: it is then not reported.
  std::optional<std::string> message;
};

struct ExecutionContext {
  std::optional<double> prescan_estimate;
  const config::Config* config = nullptr;
  const CacheOps* cache = nullptr;
  SessionOps* session = nullptr;
  const std::vector<types::FixtureModule>* fixture_modules = nullptr;
  std::string python_executable;
  /// Serialised once per run and copied into every worker task; a parallel plan needs it.
  const parallel::WorkerPayloads* payloads = nullptr;
  /// Workers started while the run collected; a parallel plan takes its pool from here.
  parallel::pool::EarlyPool* early_pool = nullptr;
  /// Asked once before anything runs and while the parallel phase waits; true means Ctrl+C.
  /// None: never interrupted.
  parallel::InterruptCheck interrupted;
  /// The files whose tests the module cache served; a worker checks its import of each.
  std::shared_ptr<const types::ServedModules> served;
  /// What the run selects of the tests a worker's import of a served file holds.
  parallel::ImportedSelection select_imported;
  /// Records what a worker's import of a served file read, its tests as served.
  parallel::ServedReads record_reads;
  /// Where a test file's import here replaced quorvel's names (`PlanInputs::replaced_names`).
  std::optional<ReplacedNames> replaced_names;
  /// What every worker imports before its first test (parallel::PhaseRequest::import_first).
  types::SharedText worker_imports;
};

/// The run's reporter options: the invocation's, completed with the strict suite lines, the
/// counts of tests, functions and async tests, and the name width (30 to 70 bytes).
reporter::ReporterOpts completed_reporter_opts(reporter::ReporterOpts base,
                                               const std::vector<types::TestItemPtr>& items,
                                               const std::vector<types::TestItemPtr>& withheld,
                                               std::vector<std::string> suite_lines);

/// The serial dispatch of this run's settings.
SerialDispatch serial_dispatch(const ExecutionContext& ctx);

/// The plan of `tests`: in the schedule's order, with the run's estimate and shared fixtures.
PlannedRun plan_tests(std::vector<types::TestItemPtr> tests, const ExecutionContext& ctx);

/// Runs the steps, following `planned` when it was made for `tests` before this (`plan_tests`);
/// the process scope is left open.
PhaseResult execute_phases(std::vector<types::TestItemPtr> tests, const std::vector<HeldBack>& held_back,
                           const ExecutionContext& ctx, reporter::Reporter& reporter,
                           std::optional<PlannedRun> planned = std::nullopt);

/// `execute_phases`, then the process-scope end and the last session diagnostics.
PhaseResult execute(std::vector<types::TestItemPtr> tests, const std::vector<HeldBack>& held_back,
                    const ExecutionContext& ctx, reporter::Reporter& reporter,
                    std::optional<PlannedRun> planned = std::nullopt);

/// One warning per package-lifetime declaration of a directory that gathers two or more of
/// the plan's modules onto one worker; or, where a parallel plan runs all of them in the host
/// (they joined a batch of tests that share a task fixture), into quorvel's own process.
std::vector<reporter::DiagnosticEntry> colocation_warnings(const ExecutionPlan& plan,
                                                           const std::vector<std::filesystem::path>& dirs,
                                                           const std::vector<types::FixtureModule>& modules);

}  // namespace quorvel::pipeline::execution
