#pragma once
// The parallel phase driver: shares task groups out to one worker thread per worker
// process, reports every result on the interpreter thread, and stops at the failure limit
// or on Ctrl+C.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "config/config.h"
#include "parallel/payloads.h"
#include "parallel/pool.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/groups.h"
#include "types/run_records.h"
#include "types/shared_text.h"
#include "util/result.h"

namespace quorvel::parallel {

/// What the phase reads of the run's configuration.
struct PhaseSettings {
  /// The configured per-test time limit in whole seconds.
  std::optional<std::uint64_t> timeout_secs;
  /// Failing outcomes that stop the phase; 0: none.
  std::uint64_t maxfail = 0;
  bool show_locals = false;
  bool show_internals = false;
  /// The test suite's exact-roads switch, read once by the core and handed to each worker.
  bool exact_roads = false;
  /// "cleanup", "failed" or "always".
  std::string keep_tmp = "cleanup";
  std::string rootdir;

  static PhaseSettings from(const config::Config& config);
};

struct PhaseResult {
  /// One per reported result, in the order reported.
  std::vector<types::TestTiming> timings;
  /// The failure limit or Ctrl+C stopped the phase.
  bool stopped = false;
  /// Ctrl+C stopped it, or a KeyboardInterrupt that stopped a worker (a test raised it).
  bool interrupted_by_user = false;
  /// What stopped it as a collection error stops a run: a served file that no longer imports,
  /// or one whose import holds tests the run's checks refuse.
  std::vector<types::CollectError> collect_errors;
  /// The tests that the imports of served files held and the run selected, sent to workers or
  /// kept in `for_host`.
  std::vector<types::TestItemPtr> added;
  /// The selected tests of served files whose import on a worker gave one of them the
  /// `inprocess` mark or a fixture of `PhaseRequest::host_fixtures`: a run that had imported them
  /// before planning keeps such a file in its own process, so the worker runs none of it and the
  /// run takes them after the phase.
  std::vector<types::TestItemPtr> for_host;
  /// What the workers' fixtures took to set up and tear down, one entry per fixture and worker.
  std::vector<types::FixtureTimingEntry> fixture_timings;
};

/// What the run selects of the tests a worker's import of a served file holds (all of them,
/// the file's other tests than were served), or the collection errors that stop the run; the
/// worker's imports may have replaced quorvel's public names. Asked on the driver's thread.
using ImportedSelection = std::function<std::variant<std::vector<types::TestItemPtr>, std::vector<types::CollectError>>(
    const std::string& module_path, std::vector<types::TestItemPtr> imported, bool namespace_replaced,
    const std::optional<std::vector<std::string>>& environ)>;

/// Records the variables a worker's import of a served file read (`environ`, their names), whose
/// tests were as served. Asked on the driver's thread.
using ServedReads = std::function<void(const std::string& module_path, const std::vector<std::string>& environ)>;

/// Asked on the driver's thread at least every 100 ms while it waits; true means Ctrl+C.
using InterruptCheck = std::function<bool()>;

/// One parallel phase: what it runs and the worker processes it runs on.
struct PhaseRequest {
  std::vector<types::TaskGroup> groups;
  PhaseSettings settings;
  /// Worker threads wanted: min(workers, groups) run, at least 1.
  std::size_t workers = 1;
  const WorkerPayloads& payloads;
  std::vector<std::string> process_lifetime_names;
  /// Interpreter that starts the processes the pool does not supply.
  std::string_view python;
  /// Pre-started processes; the ones no thread takes are killed.
  pool::Pool pool;
  /// None: never interrupted.
  InterruptCheck interrupted;
  /// The files whose tests the module cache served, with all the tests it gave; none: no file
  /// was. A worker checks its import of each against them.
  std::shared_ptr<const types::ServedModules> served;
  /// Asked when a worker's import of a served file holds other tests than were served.
  ImportedSelection select_imported;
  /// Told when a worker's import of a served file holds the tests that were served.
  ServedReads record_reads;
  /// The fixtures whose tests the plan keeps together in the run's own process (shared `task`
  /// fixtures under `auto_arrange`).
  std::unordered_set<std::string> host_fixtures;
  /// What each worker imports before its first test (worker_result::WorkerTask::import_first).
  types::SharedText import_first;
};

/// Runs the request's groups on min(workers, groups) worker threads (at least 1), taking
/// pre-started processes from its pool (the rest are killed) and starting processes from
/// its interpreter for the others. Every test of a group that no worker took is reported as
/// a crashed worker, unless the phase was stopped: the failure limit lets the groups in
/// flight end and reports only the results received by then; Ctrl+C kills the workers and
/// reports nothing more. An error ("failed to spawn thread") only when a thread cannot be
/// started; the threads and processes already started are ended first.
Result<PhaseResult> run_phase_parallel(PhaseRequest request, reporter::Reporter& reporter);

}  // namespace quorvel::parallel
