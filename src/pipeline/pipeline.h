#pragma once
// The state of one `run`, `debug`, `query` or `fixtures` command: the invocation-wide shared
// state and the current phase. Each phase operation takes the pipeline by value and returns
// it in its next phase, or the exit code that ends the command.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bridge/session.h"
#include "bridge/violation.h"
#include "cache/timing_cache.h"
#include "config/cli/command.h"
#include "config/config.h"
#include "parallel/payloads.h"
#include "parallel/pool.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/scan_verdict.h"
#include "pipeline/execution/plan.h"
#include "prescan/item.h"
#include "prescan/reading.h"
#include "reporter/options.h"
#include "reporter/reporter.h"
#include "reporter/stats.h"
#include "strict/strict.h"
#include "types/exit.h"
#include "types/item.h"
#include "types/outcome.h"
#include "types/run_records.h"
#include "types/shared_text.h"

namespace quorvel::pipeline {

/// Which pipeline command runs; selects the checked paths and the configuration merge.
enum class PipelineCommand { Run, Debug, Query, Fixtures };

/// One pre-scanned test file kept for the metadata filter.
struct PrescanModule {
  std::filesystem::path path;
  /// The file's pre-scanned tests in source order; empty when it could not be parsed.
  std::vector<prescan::PrescanItem> items;
  /// Kept whatever the filters say: unreadable, unparseable or dynamic.
  bool always_keep = false;
};

struct PipelineShared {
  config::Config config;
  reporter::ReporterOpts reporter_opts;
  std::optional<double> prescan_estimate;
  config::cli::Command command;
  std::filesystem::path root_text;
  std::string python_executable;
  std::vector<std::filesystem::path> test_files;
  /// The pre-scan's verdict on each test file, which collection reuses.
  collection::ScanVerdicts scan_verdicts;
  /// Wall-clock time of the parallel pre-scan step, in microseconds.
  std::uint64_t prescan_wall_us = 0;
  std::vector<std::filesystem::path> conftests;
  /// The test files as they were before the static reading narrowed them: a run whose
  /// conftests or plugins turn out to replace quorvel's public names imports them all.
  std::vector<std::filesystem::path> files_before_reading;
  /// Directories discovery could not list, reported with the other collection errors.
  std::vector<types::CollectError> discovery_errors;
  /// `--lf`: the files are narrowed to those of the recorded failures, since the pre-scan found
  /// one of them among the selected tests. Otherwise every selected file is collected and the
  /// failures are picked out, if any is there, after collection.
  bool failures_narrow_files = false;
  /// The unregistered marks that files the metadata filter left out name in their text, by
  /// file: the import of such a file would stop the run, so collection reports them as its own.
  std::unordered_map<std::string, std::vector<types::CollectError>> dropped_marker_errors;
  /// Every pre-scanned file in the order collection takes them, kept only when some file left out
  /// has an unregistered mark: its errors are listed among the imported files' in that order.
  std::vector<std::string> marker_error_order;
  /// Whether this run's readings may prove anything: every reading the run makes is handed it.
  /// Set aside (never restored) by the exact-roads switch, by quorvel's names found replaced and
  /// by `import_every_file_here`; what was read before stands as it was read.
  prescan::Trust reading_trust = prescan::initial_trust();
  /// The files whose tests the module cache served, each with all the tests it gave: the import
  /// that runs them is checked against these.
  types::ServedModules served_modules;
  /// `--lf` found recorded failures among the selected tests, and runs only those.
  bool failures_selected = false;
  /// The conftests or plugins replaced quorvel's public names: every worker loads them too.
  bool replacer_in_conftests = false;
  /// The first test file whose import in this process left quorvel's public names replaced. The
  /// files imported after it here make their tests of what it made of those names, which a worker
  /// importing only its own files never sees: their tests run in this process.
  std::optional<std::string> replacer_here;
  /// The test files earlier runs found replacing quorvel's names (cache/name_replacers.h), read
  /// as the session starts; this run's files among them are imported, all of them, in order.
  std::vector<std::string> recorded_replacers;
  /// This run set the reading aside (`import_every_file_here`: a recorded replacer is among its files,
  /// a module one imports writes into quorvel's names, or a variable an import read or a module
  /// that sets variables changed) and imports every file in order here: what it finds about
  /// quorvel's names replaces the record.
  bool every_file_imported_here = false;
  /// What a worker imports before its first test (WorkerTask::import_first): the test files this
  /// process imported at collection, as the run starts executing; empty until then, and for a run
  /// whose selection holds no test of a file.
  types::SharedText worker_imports;
  /// As worker_imports, with every file's warnings taken as shown: what a retry's fresh worker
  /// imports, once every file's import was shown.
  types::SharedText retry_imports;
  /// The served files whose import on a worker left quorvel's names replaced.
  std::vector<std::string> replacers_on_workers;
  std::vector<types::FixtureModule> fixture_modules;
  std::vector<reporter::DiagnosticEntry> diagnostics;
  /// Read on a thread of its own until first needed.
  cache::PendingCache cache;
  bool terminal_output = false;
  bool use_color = false;
  /// Workers of a run with a fixed worker count, started while it collects; killed with the
  /// pipeline when the run ends before its parallel phase.
  std::unique_ptr<parallel::pool::EarlyPool> early_pool;

  /// The reporter of the phases that end a command before execution (or stop it as they would):
  /// the invocation's options at normal verbosity, and the report files of `run`.
  reporter::ReporterPtr make_error_reporter(bool collected_shown = false) const;
};

/// A test file that an earlier run found replacing quorvel's names by its import changes what the
/// files imported after it make, which no reading of each file alone can tell: while one is among
/// the run's test files, the reading is set aside (prescan/reading.h), and every file is imported
/// here, in order, before anything is narrowed away. Reads the record (cache/name_replacers.h).
void take_recorded_replacers(PipelineShared& shared);

/// As take_recorded_replacers, for the test files that may replace quorvel's names though no
/// record says so yet, foreseen from the module cache's entries and the files' text: one whose
/// entry names a project module (a helper it imports, at any depth) whose text writes into
/// quorvel's names (prescan::text_writes_into_quorvel_names), whose entry records a variable whose
/// value changed since, or that changed since and runs a module that sets variables (what an
/// import does to the names may turn on them). A file the cache holds no entry of is followed
/// through the import graph when the run may leave it out or use workers. True when it set the
/// reading aside here: what was read before must be read again.
bool take_foreseen_replacers(PipelineShared& shared, const std::vector<std::filesystem::path>& files);

/// Where a test file's import in this process replaced quorvel's names, for the plan: that file,
/// the files collected after it, and the other files of a package-fixture package among them.
std::optional<execution::ReplacedNames> replaced_names(const PipelineShared& shared);

/// Keeps what the run learnt so far of the test files whose import replaces quorvel's names for
/// the runs after it (cache/name_replacers.h); writes only what changed. A run that imported every
/// file here in order because the record named one of them found out afresh about all of them:
/// that replaces what the record said of them.
void record_replacers(PipelineShared& shared);

/// Whether the run's selection (node ids, an expression, the last failures, changed files) can
/// leave out test files that the pre-scan finds tests in. Defined in transitions/prescanned.cpp,
/// beside the metadata filter that it lets pass everything.
bool selection_narrows_files(const PipelineShared& shared);

/// The moments before execution at which a run may start its workers, in the order they come.
enum class WorkerStart {
  /// Before the pre-scan: only when nothing can narrow the files and no host code runs first.
  BeforePrescan,
  /// Once the metadata filter has chosen the files, before the session: when no host code runs first.
  BeforeSession,
  /// Once the session has loaded the conftests and plugins, which may change the environment
  /// the workers must see: when there are some, and no Ctrl+C came meanwhile.
  AfterSession,
};

/// The one place that decides whether a run starts its workers early, at `moment`: a `run` with
/// a fixed worker count of 2 or more starts as many as it will use for at most `files` test
/// files, so that their interpreters come up while this one collects; nothing when they are
/// started already or `moment` is not this run's. Execution takes them from
/// `PipelineShared::early_pool`, or starts them then (`execution::execute_phases`).
void start_workers_early(PipelineShared& shared, WorkerStart moment, std::size_t files);

struct ExecutionResults {
  std::vector<types::TestTiming> timings;
  reporter::ReporterPtr reporter;
  /// The failure limit or Ctrl+C stopped execution or the retries: the run ends as stopped.
  bool stopped = false;
  /// Node-id texts of the tests that ran on worker processes.
  std::unordered_set<std::string> on_workers;
  /// What every worker task carries, built once by execution; a retry's fresh worker gets it too.
  parallel::WorkerPayloads payloads;
  /// What the fixtures of worker processes took, one entry per fixture and worker.
  std::vector<types::FixtureTimingEntry> worker_fixture_timings;
};

struct PipelinePhase {
  struct Empty {};
  struct FilesCollected {};
  struct Prescanned {
    std::vector<PrescanModule> modules;
  };
  struct MetadataFiltered {
    std::vector<std::filesystem::path> files;
  };
  struct SessionReady {
    std::vector<bridge::RawViolation> violations;
    bridge::FixtureSession session;
  };
  struct Collected {
    std::vector<types::TestItemPtr> items;
    std::vector<bridge::RawViolation> violations;
    bridge::FixtureSession session;
  };
  /// Strict mode has held back what it refuses; `items` are the collected tests that may run,
  /// before the selection and with the served files' tests as the module cache gave them.
  struct Screened {
    std::vector<types::TestItemPtr> items;
    std::vector<types::TestItemPtr> withheld_items;
    std::vector<strict::StrictViolation> strict_violations;
    std::vector<std::string> suite_lines;
    bridge::FixtureSession session;
  };
  /// The served files that had to be imported first are taken; `items` are the selected tests.
  struct Ready : Screened {
    /// The plan of `items` when one was made to know which served files to import here; the
    /// execute phase follows it, or plans them itself.
    std::optional<execution::PlannedRun> planned;
  };
  struct Executed {
    std::vector<types::TestItemPtr> items;
    ExecutionResults results;
    bridge::FixtureSession session;
  };
  std::variant<Empty, FilesCollected, Prescanned, MetadataFiltered, SessionReady, Collected, Screened, Ready, Executed>
      v;

  /// The phase's name as internal errors show it ("Empty", "FilesCollected", ...).
  std::string_view name() const;
};

/// A phase called out of order: a programming error, never a user error.
struct Unreachable {
  std::string message;
};

struct Transition;
using Step = Result<Transition, Unreachable>;

struct Pipeline {
  PipelineShared shared;
  PipelinePhase phase;

  Step collect_files() &&;
  Step affected() &&;
  Step prescan() &&;
  Step filter_metadata() &&;
  Step session() &&;
  Step collect() &&;
  Step validate() &&;
  /// Strict mode's verdicts: what it holds back, and the findings it reports.
  Step strict() &&;
  /// The selection, and the served files it and this process's tests need imported before any
  /// test runs (pipeline/served_files.h).
  Step take_served() &&;
  /// The tests the selection expression and the failed mode keep, in run order; the exit code of
  /// an expression that does not hold.
  std::variant<std::vector<types::TestItemPtr>, types::ExitCode> select(std::vector<types::TestItemPtr> tests);
  /// What the run selects of the tests a worker's import of a served file holds, once they pass
  /// collection's checks (their errors otherwise); the file's module cache entry takes them,
  /// unless the import replaced quorvel's public names.
  std::variant<std::vector<types::TestItemPtr>, std::vector<types::CollectError>> select_imported(
      bridge::FixtureSession& session, const std::string& path, std::vector<types::TestItemPtr> imported,
      bool names_replaced, const std::optional<std::vector<std::string>>& environ);
  Step execute() &&;
  Step retry() &&;
  /// Ends the command with its exit code.
  Result<types::ExitCode, Unreachable> finalize() &&;
};

/// The pipeline in its next phase, or the exit code that ends the command.
struct Transition {
  struct Next {
    Pipeline pipeline;
  };
  struct Exit {
    types::ExitCode code;
  };
  std::variant<Next, Exit> v;

  static Transition next(Pipeline p) { return Transition{Next{std::move(p)}}; }
  static Transition exit(types::ExitCode code) { return Transition{Exit{code}}; }
};

/// "internal error: entered unreachable code: {operation} called outside {phases} phase".
Unreachable unreachable(std::string_view operation, std::string_view phases);

}  // namespace quorvel::pipeline
