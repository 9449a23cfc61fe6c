/*
 * Runs a single test through the ordinary parallel phase with one worker and an empty pool, so
 * that a new worker process is started just for it, and catches the test's outcome instead of
 * letting the phase report it. OutcomeCatcher stands in as the phase's reporter: it stores the
 * completed outcome and passes teardown warnings and diagnostics on to the run's reporter.
 * run_on_fresh_worker builds one group from the item's module and turns off the failure limit.
 * After the phase, an interruption becomes no outcome and a missing outcome becomes the crashed
 * sentinel.
 */
#include "parallel/fresh_worker.h"

#include <filesystem>
#include <utility>

namespace quorvel::parallel {
namespace {

// Keeps the outcome of the one test for the caller and passes everything else on.
class OutcomeCatcher final : public reporter::Reporter {
 public:
  explicit OutcomeCatcher(reporter::Reporter& run) : run_(run) {}

  void test_completed(const types::TestItem&, const types::TestOutcome& outcome, const reporter::ParallelContext*,
                      types::DurationMs) override {
    // Stored instead of reported, so the caller decides how the retried test's outcome is shown.
    outcome_ = outcome;
  }
  types::ExitCode finish(const std::vector<types::CollectError>&, bool, const reporter::ReporterSession&) override {
    return types::exit_code::kNoOpinion;
  }
  void record_teardown_warning(std::string_view source, std::string_view message) override {
    // Warnings and diagnostics are not the test's outcome, so they reach the run's reporter at
    // once.
    run_.record_teardown_warning(source, message);
  }
  void record_diagnostics(std::vector<reporter::DiagnosticEntry> diagnostics) override {
    run_.record_diagnostics(std::move(diagnostics));
  }

  std::optional<types::TestOutcome> outcome_;

 private:
  reporter::Reporter& run_;
};

}  // namespace

Result<std::optional<types::TestOutcome>> run_on_fresh_worker(const types::TestItemPtr& item, PhaseSettings settings,
                                                              const WorkerPayloads& payloads,
                                                              std::vector<std::string> process_lifetime_names,
                                                              std::string_view python, reporter::Reporter& reporter,
                                                              const InterruptCheck& interrupted,
                                                              types::SharedText import_first) {
  std::vector<types::TaskGroup> groups;
  groups.push_back(types::TaskGroup::single(types::ModuleGroup{std::filesystem::path(item->module_path()), {item}}));
  // The phase checks `maxfail != 0` before it counts failures, so zero means no limit. A failing
  // retry therefore cannot stop the phase before its outcome is stored.
  settings.maxfail = 0;
  OutcomeCatcher catcher(reporter);
  // With an empty pool, start_workers starts a new process from `python`. With one group and one
  // worker, the thread count is min(max(1,1), max(1,1)) = 1.
  auto phase = run_phase_parallel({.groups = std::move(groups),
                                   .settings = std::move(settings),
                                   .workers = 1,
                                   .payloads = payloads,
                                   .process_lifetime_names = std::move(process_lifetime_names),
                                   .python = python,
                                   .pool = pool::Pool(),
                                   .interrupted = interrupted,
                                   // Its file's import was checked when the test first ran.
                                   .served = nullptr,
                                   .select_imported = {},
                                   .record_reads = {},
                                   .host_fixtures = {},
                                   .import_first = std::move(import_first)},
                                  catcher);
  if (!phase) return fail(std::move(phase).error());
  // Ctrl+C gives an empty optional, which is distinct from an error and from a crashed outcome.
  if (phase->interrupted_by_user) return std::optional<types::TestOutcome>();
  // The phase gives every test it was handed exactly one outcome.
  if (!catcher.outcome_) return std::optional<types::TestOutcome>(types::TestOutcome::crashed_sentinel());
  return std::move(catcher.outcome_);
}

}  // namespace quorvel::parallel
