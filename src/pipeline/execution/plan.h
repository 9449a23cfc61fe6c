#pragma once
// The execution plan: serial or on worker processes, which tests stay in the host
// interpreter, and which modules run together because their tests share fixtures.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/enums.h"
#include "types/groups.h"
#include "types/item.h"

namespace quorvel::pipeline::execution {

using types::ModuleGroup;

struct ExecutionPlan {
  /// Worker processes to start; absent for a serial run.
  std::optional<std::size_t> workers;
  /// Modules that hold a test marked `inprocess`, each whole.
  std::vector<ModuleGroup> inprocess_groups;
  /// Modules whose tests share fixtures, each whole; each bundle runs serially in the host interpreter.
  std::vector<std::vector<ModuleGroup>> arranged_bundles;
  /// The main run: the workers' groups, or every group of a serial run.
  std::vector<ModuleGroup> groups;
  /// Percent of the arranged tests in the largest bundle, set when that share made a run
  /// that would have been parallel serial; the scheduling lines name it as the reason.
  std::optional<std::uint8_t> arranged_share;
};

/// The test file whose import in this process replaced quorvel's public names (`by`), and the
/// files imported after it (`files`, `by` among them): their tests come from what it made of those
/// names, and a worker, which imports only its own files, would make others. Their tests run here;
/// the files imported before it saw quorvel's own names, as a worker does, and are among `files`
/// only to keep a package-fixture package whole.
struct ReplacedNames {
  std::string by;
  std::unordered_set<std::string> files;
};

/// The inputs of the plan besides the groups.
struct PlanInputs {
  config::ExecutionMode setting;
  /// Worker count handed to the plan (`plan_worker_count`).
  std::size_t n = 1;
  std::uint64_t min_parallel_tests = 100;
  std::uint8_t auto_arrange = 70;
  double spawn_overhead_ms = 250.0;
  std::vector<std::vector<std::string>> shared_fixture_groups;
  std::optional<std::uint64_t> estimate;
  std::size_t cpus = 1;
  /// Where a test file's import in this process replaced quorvel's public names.
  std::optional<ReplacedNames> replaced_names;
};

/// The inputs the run's configuration gives: all but the estimate and the shared fixtures.
PlanInputs plan_inputs(const config::Config& c);

/// Available processors, 1 when they cannot be read.
std::size_t available_cpus();

/// Worker processes per processor that a run starts at most, whatever count it asks for.
inline constexpr std::size_t kMaxWorkersPerCpu = 4;

/// The worker processes to start for `task_groups` groups: the plan's count, but no more
/// than there are groups (each keeps one worker busy) and no more than kMaxWorkersPerCpu per
/// processor.
std::size_t started_worker_count(std::size_t planned, std::size_t task_groups, std::size_t cpus);

/// The configured count, the processors for `Auto`, 1 for `Serial` and `Debug`.
std::size_t plan_worker_count(const config::ExecutionMode& setting, std::size_t cpus);

/// Whole milliseconds the run should take: cached durations, completed by the pre-scan
/// estimate when fewer than half of the `tests` have one; absent on a cold cache.
std::optional<std::uint64_t> run_estimate(std::size_t tests, std::size_t cached, double cached_sum_ms,
                                          std::optional<double> prescan_estimate);

/// Whether `total` tests are planned serially, in the host interpreter alone: the setting asks for
/// it, fewer than two workers are possible, or an automatic setting finds workers not worth
/// starting. Reads neither the groups nor the shared fixtures.
bool plans_serial(const PlanInputs& in, std::size_t total);

/// Decides serial or parallel and shares the modules out, never splitting one; every test
/// lands exactly once.
ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& in);

/// Anchors of fixture modules that declare package-lifetime fixtures, sorted and unique.
std::vector<std::filesystem::path> declaring_package_dirs(const std::vector<types::FixtureModule>& modules);

/// True when `dir` is a leading run of `path`'s components (or equals it).
bool path_under(const std::filesystem::path& path, const std::filesystem::path& dir);

/// A package below a declaring directory runs as one task, and a task fixture is built once: a
/// bundle holding one of its modules takes the package's other modules from the main run (and
/// the other bundles that hold some of them); drops empty bundles when there is any package.
void keep_declaring_subtrees_whole(ExecutionPlan& plan, const std::vector<std::filesystem::path>& dirs);

/// Each module's place in the order the run was given its modules (the schedule's).
using ModulePlaces = std::unordered_map<std::string, std::size_t>;
ModulePlaces module_places(const std::vector<ModuleGroup>& groups);

/// A plan with what it was made from. Made once for the tests the execute phase runs: the served
/// files it keeps in this process are imported here before it, by the same plan.
struct PlannedRun {
  PlanInputs in;
  /// Each module's place in the schedule's order.
  ModulePlaces places;
  ExecutionPlan plan;
};

/// A module's place; past every place for a module without one.
std::size_t place_of(const ModulePlaces& places, const ModuleGroup& group);

/// Puts `groups` back in their places; a module without one goes last.
void sort_by_place(std::vector<ModuleGroup>& groups, const ModulePlaces& places);

/// The plan the execute phase follows: `plan_execution`, with the subtrees below `dirs` kept whole
/// and each bundle in the order of `groups`.
ExecutionPlan plan_run(std::vector<ModuleGroup> groups, const PlanInputs& in,
                       const std::vector<std::filesystem::path>& dirs);

/// The groups the plan runs in the host interpreter: all of a serial plan; else the modules
/// marked `inprocess` and the arranged bundles.
std::vector<const ModuleGroup*> host_groups(const ExecutionPlan& plan);

/// Number of tests in a list of module groups.
std::size_t count_tests(const std::vector<ModuleGroup>& groups);

/// "scheduling: strategy {name}".
std::string strategy_line(config::ScheduleStrategy strategy);

/// The lines explaining the plan's decision, in print order.
std::vector<std::string> decision_lines(const ExecutionPlan& plan, const PlanInputs& in);

/// "scheduling: {inprocess} inprocess tests (main), {rest} parallel" ("serial" for a serial plan).
std::string inprocess_line(const ExecutionPlan& plan);

/// Prints each line on standard error when the verbosity is detailed or full.
void emit_scheduling_lines(config::Verbosity verbosity, const std::vector<std::string>& lines);

}  // namespace quorvel::pipeline::execution
