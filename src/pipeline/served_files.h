#pragma once
// Served files: the test files whose tests the module cache gave in place of their import.
//
// The contract. An entry stands in for a file's import only while the file, the files its import
// may run and the environment variables it read are as stored. Wherever the run imports a served
// file anyway, it goes through `ServedFiles`, once per file (`take`; `take_imported` for what a
// worker's import of it gave), which
//   1. imports it (or takes what a worker's import of it gave) and compares its tests with the
//      served ones;
//   2. where they differ, checks them as collection checks the tests it gives, and lets the
//      file's entry take them (unless quorvel's names stood replaced, which no run serving the
//      entry would see);
//   3. adds to the file's entry the environment variables read up to its import that it does
//      not record yet, each by its value at launch, whether or not its tests differ: those read
//      in this process, or those a worker's import read (`record_reads`);
//   4. gives them to be merged into the run's tests in place of the served ones (`merge_served`).
// From then on the file is no longer served: its tests are an import's. The run takes served
// files where a node id names one (`Pipeline::collect`), for `--lf`, for the files the selection
// leaves out on their served tests alone and for those whose tests run in this process
// (`Pipeline::take_served`), and where a worker imported one (`Pipeline::select_imported`).

#include <optional>
#include <string>
#include <vector>

#include "bridge/session.h"
#include "cache/timing_cache.h"
#include "config/config.h"
#include "types/groups.h"
#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::pipeline {

struct PipelineShared;

/// What taking served files gave.
struct TakenServed {
  /// The files whose import holds other tests than were served, each with all the tests it holds.
  types::ServedModules changed;
  std::vector<types::CollectError> errors;
  bool interrupted = false;
};

/// Which of collection's checks the imported tests get here: all of them, or all but the
/// fixture names, which `Pipeline::validate` checks of every collected test afterwards.
enum class ServedChecks : bool { AllButFixtureNames, All };

class ServedFiles {
 public:
  ServedFiles(PipelineShared& shared, bridge::FixtureSession& session) : shared_(shared), session_(session) {}

  /// Takes each served file that holds one of `tests` (or that `files` names), in their order,
  /// imported in this process: a file that no longer imports is the collection error a cold run
  /// reports.
  TakenServed take(const std::vector<types::TestItemPtr>& tests, ServedChecks checks);
  TakenServed take(const std::vector<std::string>& files, ServedChecks checks);

  /// Takes the served file at `path`, whose import on a worker gave `imported` (other tests than
  /// were served): their checks' errors, none when the file's entry took them. `environ`: the
  /// variables that import read; none: it may have read any.
  std::vector<types::CollectError> take_imported(const std::string& path,
                                                 const std::vector<types::TestItemPtr>& imported, bool names_replaced,
                                                 const std::optional<std::vector<std::string>>& environ);

  /// Adds to the entry of the file at `path` those of the variables `names` its import read that
  /// it does not record yet.
  void record_reads(const std::string& path, const std::vector<std::string>& names);

 private:
  void replace_entry(const std::string& path, const std::vector<types::TestItemPtr>& tests, bool names_replaced,
                     const std::vector<cache::SourceDependency>& environ);
  void record_environment_reads(const std::vector<std::string>& paths);
  bridge::PyResult<bool> names_replaced_after(const std::string& path);
  std::vector<types::CollectError> check(const std::vector<types::TestItemPtr>& found, ServedChecks checks);

  PipelineShared& shared_;
  bridge::FixtureSession& session_;
};

/// Whether a node id holds the narrowing of collected tests: the tests of a file whose import
/// changed are narrowed to the node ids as collected tests are, or left whole where every test is
/// narrowed afterwards.
enum class NarrowToNodeIds : bool { No, Yes };

/// `all` with the tests of each changed file in place of its served ones, at the place of the
/// first of them. A file's docstring examples come from its text, not its import: they stay.
std::vector<types::TestItemPtr> merge_served(std::vector<types::TestItemPtr> all, types::ServedModules& changed,
                                             const config::Config& config, NarrowToNodeIds narrow);

}  // namespace quorvel::pipeline
