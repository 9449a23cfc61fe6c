#pragma once
// Fixture modules outside test modules: the `__fixtures__.py` and fixture-declaring
// `__init__.py` files of the test tree, and the `__fixtures__.py` of plugins. They are found,
// pre-scanned, registered with the session and recorded for the workers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/plugins.h"
#include "bridge/session.h"
#include "collector/collector.h"
#include "config/config.h"
#include "prescan/reading.h"
#include "reporter/stats.h"
#include "types/item.h"
#include "types/outcome.h"
#include "util/toml_table.h"

namespace quorvel::pipeline::collection {

namespace fs = std::filesystem;

/// The root of the test tree, computed once per run.
struct TestRoot {
  std::optional<fs::path> path;
  /// Only chooses the wording of the root description.
  bool testpaths_declared = false;
};

/// One fixture module to register.
struct FixtureHome {
  struct Local {
    TestRoot test_root;
  };
  struct Plugin {
    std::string plugin_module;
    std::string namespace_;
    std::vector<std::string> autouse_names;
  };
  fs::path path;
  fs::path anchor;
  std::variant<Local, Plugin> kind;
  /// `__init__.py` homes: their failures are warnings, not collection errors.
  bool warn_only = false;
};

/// One fixture declaration with a literal lifetime.
struct StaticDeclaration {
  std::string name;
  std::string lifetime;
  std::uint32_t line = 0;
};

/// What test-file discovery reads of the configuration.
collector::DiscoveryConfig discovery_config(const config::Config& config);

/// Whether `path` lies at or below `prefix`, compared component by component.
bool path_starts_with(const fs::path& path, const fs::path& prefix);

/// The deepest directory covering the declared testpaths holding tests, or else the directories
/// of the discovered test files; clamped to the root directory when it climbs above it.
TestRoot compute_test_root(const config::Config& config);

/// The directories from the test root down to `directory`, or `directory` alone outside it.
std::vector<fs::path> registration_chain(const fs::path& directory, const TestRoot& test_root);

/// Pre-scans the home and registers it unless it declares nothing and has no decorated function.
void register_declaration_home(bridge::FixtureSession& session, const FixtureHome& home, prescan::Trust trust,
                               std::vector<types::CollectError>& errors,
                               std::vector<reporter::DiagnosticEntry>& diagnostics,
                               std::vector<types::FixtureModule>& fixture_modules);

/// Registers the home with the session and, for a local home, records its `FixtureModule` after
/// checking its process-lifetime declarations.
void register_and_record(bridge::FixtureSession& session, const FixtureHome& home,
                         const std::vector<StaticDeclaration>& static_declarations,
                         std::vector<types::CollectError>& errors, std::vector<reporter::DiagnosticEntry>& diagnostics,
                         std::vector<types::FixtureModule>& fixture_modules);

/// Registers a plugin's `__fixtures__.py`; only its errors reach the caller.
void register_plugin_home(bridge::FixtureSession& session, const bridge::PluginFixtureHome& plugin_home,
                          prescan::Trust trust, std::vector<types::CollectError>& errors);

/// Registers the `__fixtures__.py` of every plugin that has one and records its directory as a
/// plugin anchor; the errors, none when all went well. The plugins are loaded already.
std::vector<types::CollectError> register_plugin_homes(bridge::FixtureSession& session,
                                                       const std::vector<std::string>& plugins,
                                                       const util::TomlTable& plugin_settings, prescan::Trust trust);

/// One error per declaration of lifetime "process" in a fixture module anchored below the test root.
std::vector<types::CollectError> check_process_declarations(const FixtureHome& home, const TestRoot& test_root,
                                                            const std::vector<StaticDeclaration>& declarations);

/// A `FixtureModule` for each loaded conftest that declares package-lifetime fixtures, so that
/// they group, warn and refuse as the same fixtures in `__fixtures__.py` do.
void record_conftest_packages(bridge::FixtureSession& session, const std::vector<fs::path>& conftests,
                              std::vector<types::CollectError>& errors,
                              std::vector<types::FixtureModule>& fixture_modules);

/// One error per `inprocess` test that sits under a directory declaring a package-lifetime fixture.
std::vector<types::CollectError> reject_inprocess_inside_package(
    const std::vector<types::TestItemPtr>& items, const std::vector<types::FixtureModule>& fixture_modules);

}  // namespace quorvel::pipeline::collection
