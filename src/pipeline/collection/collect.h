#pragma once
// Per-file collection: the kept test files become collected tests, imported through the Python
// half or, when nothing can have changed, taken from the module cache of earlier runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/session.h"
#include "bridge/violation.h"
#include "cache/timing_cache.h"
#include "config/config.h"
#include "import_graph/reach.h"
#include "pipeline/collection/profile.h"
#include "pipeline/collection/scan_verdict.h"
#include "prescan/prescan.h"
#include "reporter/stats.h"
#include "types/groups.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"

namespace quorvel::pipeline::collection {

/// The module entries of the timing cache, as collection reads and writes them.
class ModuleCache {
 public:
  virtual ~ModuleCache() = default;
  /// The cached tests of the file, only when stored under exactly this path and stamp.
  virtual std::optional<std::vector<types::TestItemPtr>> cached_module_items(const std::string& path,
                                                                             const cache::FileStamp& stamp) = 0;
  /// Reads ahead, side by side, the cached tests of files that may be asked for next.
  virtual void read_ahead(const std::vector<std::pair<std::string, cache::FileStamp>>& /*files*/) {}
  /// Stores the file's tests under its path and stamp, with the files its import may run,
  /// replacing an earlier entry.
  virtual void update_module_cache(const std::string& path, const cache::FileStamp& stamp,
                                   const std::vector<types::TestItemPtr>& items,
                                   std::vector<cache::SourceDependency> deps) = 0;
};

/// The verdict of one pre-scan result.
ScanVerdict verdict_of(const prescan::PrescanResult& result, std::uint64_t prescan_us);

struct CollectionOutput {
  std::vector<types::TestItemPtr> items;
  std::vector<types::CollectError> errors;
  std::vector<bridge::RawViolation> violations;
  std::vector<types::FixtureModule> fixture_modules;
  std::vector<reporter::DiagnosticEntry> diagnostics;
  std::optional<CollectionProfile> profile;
  /// The files whose tests came from the module cache, each with all the tests it gave.
  types::ServedModules served;
  /// A file failed to import: the marks of the tests are not checked, as the run stops on that.
  bool imports_failed = false;
  /// The first file whose import left quorvel's public names replaced where they were not before.
  std::optional<std::string> replacer_here;
  /// The run's trust in the reading once collection is done: set aside by a file whose import
  /// replaced quorvel's names, for every file after it.
  prescan::Trust reading_trust = prescan::Trust::Proving;
};

/// Whether strict mode is on ("abort" or "enforce").
bool strict_on(const config::Config& config);

/// Collects every file in order; never stops early: every problem becomes an entry of `errors`.
/// A file with a verdict in `scanned` is not pre-scanned again (strict mode, which reads the
/// file's syntax tree, always scans). `conftests` are those the session loaded: their package
/// fixtures bind the modules below them as a fixture module's do. `trust` is the run's as
/// collection starts (prescan/reading.h).
CollectionOutput collect_items(const std::vector<std::filesystem::path>& files, const config::Config& config,
                               bridge::FixtureSession& session, ModuleCache& cache, prescan::Trust trust,
                               const ScanVerdicts* scanned = nullptr,
                               const std::vector<std::filesystem::path>& conftests = {});

/// What importing each of `files` may run besides the file (import_graph::import_closures), over
/// the directories collection follows a file's imports in when it stores its tests; the imports
/// the pre-scan read are taken from `scanned`.
std::vector<import_graph::ImportClosure> import_closures(const std::vector<std::filesystem::path>& files,
                                                         const config::Config& config,
                                                         const std::vector<std::filesystem::path>& conftests,
                                                         const ScanVerdicts& scanned);

/// Registers with the session the fixture modules that collection would register for these
/// test files (the `__fixtures__.py` and fixture-declaring `__init__.py` files from the test root
/// down to each file's directory, in the same order), without importing any test file: what
/// the commands that list fixtures need. Only `errors`, `diagnostics` and `fixture_modules` are
/// filled; a Ctrl+C stops it between files.
CollectionOutput register_fixture_modules(const std::vector<std::filesystem::path>& files, const config::Config& config,
                                          bridge::FixtureSession& session, prescan::Trust trust);

}  // namespace quorvel::pipeline::collection
