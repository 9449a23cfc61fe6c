#pragma once
// The seam to Python: every module of the Python half that the core imports, looks up or starts,
// and every name it reaches in one, each a constant here and nowhere else a string. A group per
// module, its `kModule` commented with the file the module lives in. The session object that
// `conftest_loader.create_session` makes is one more group: the methods and attributes the core
// reaches on it. Methods of the other objects the Python half hands back (the coverage provider,
// the registries, the outcome records) are read where they are used.
//
// Plain constants, free of pybind11 and <Python.h>, so folders outside the bridge may name the
// seam too. docs/dev/architecture.md carries the same table ("The seam to Python");
// tools/check_layers.py fails when the two part, when a name has no caller or is missing from
// python/quorvel, or when a file of src/ writes a module name out or reaches a name of an imported
// module (or of the session) by a string of its own.

namespace quorvel::bridge::python_names {

namespace async_backend {
inline constexpr const char* kModule = "quorvel._bridge._async_backend";  // quorvel/_bridge/_async_backend.py
inline constexpr const char* kResolveBackend = "resolve_backend";
}  // namespace async_backend

namespace collect {
inline constexpr const char* kModule = "quorvel._bridge._collect";  // quorvel/_bridge/_collect.py
inline constexpr const char* kTimeoutSeconds = "timeout_seconds";
}  // namespace collect

namespace conftest_loader {
inline constexpr const char* kModule = "quorvel._bridge.conftest_loader";  // quorvel/_bridge/conftest_loader.py
inline constexpr const char* kCreateSession = "create_session";
}  // namespace conftest_loader

namespace coverage {
inline constexpr const char* kModule = "quorvel._bridge._coverage";  // quorvel/_bridge/_coverage.py
inline constexpr const char* kResolveProviderStandalone = "resolve_provider_standalone";
inline constexpr const char* kCovReportFormat = "CovReportFormat";
inline constexpr const char* kReportFileStandalone = "report_file_standalone";
}  // namespace coverage

namespace ending {
inline constexpr const char* kModule = "quorvel._bridge._exit";  // quorvel/_bridge/_exit.py
inline constexpr const char* kNoteWorkerLeftovers = "note_worker_leftovers";
}  // namespace ending

namespace executor {
inline constexpr const char* kModule = "quorvel._bridge.executor";  // quorvel/_bridge/executor.py
inline constexpr const char* kRunTest = "run_test";
inline constexpr const char* kRunTests = "run_tests";
inline constexpr const char* kOwnRunTest = "_OWN_RUN_TEST";
}  // namespace executor

namespace fixture_lister {
inline constexpr const char* kModule = "quorvel._bridge.fixture_lister";  // quorvel/_bridge/fixture_lister.py
inline constexpr const char* kTreeFixturesFromRegistry = "tree_fixtures_from_registry";
}  // namespace fixture_lister

namespace fresh_imports {
inline constexpr const char* kModule = "quorvel._bridge._fresh_imports";  // quorvel/_bridge/_fresh_imports.py
inline constexpr const char* kBeginLoad = "begin_load";
inline constexpr const char* kEndLoad = "end_load";
}  // namespace fresh_imports

namespace held_streams {
inline constexpr const char* kModule = "quorvel._bridge._held_streams";  // quorvel/_bridge/_held_streams.py
inline constexpr const char* kBoundedText = "BoundedText";
}  // namespace held_streams

namespace importer {
inline constexpr const char* kModule = "quorvel._bridge.importer";  // quorvel/_bridge/importer.py
inline constexpr const char* kCollectModule = "collect_module";
inline constexpr const char* kRegisterModuleSourceFixtures = "register_module_source_fixtures_for_module";
inline constexpr const char* kRegisterPluginSourceFixtures = "register_plugin_source_fixtures_for_module";
}  // namespace importer

namespace loader {
inline constexpr const char* kModule = "quorvel._bridge._loader";  // quorvel/_bridge/_loader.py
/// Set by the core: the assert rewrite the loader calls on each test module's source.
inline constexpr const char* kRewriteSource = "rewrite_source";
}  // namespace loader

namespace roads {
inline constexpr const char* kModule = "quorvel._bridge._roads";  // quorvel/_bridge/_roads.py
/// Set by the core under the test suite's exact-roads switch.
inline constexpr const char* kExact = "exact";
}  // namespace roads

namespace plugin_config {
inline constexpr const char* kModule = "quorvel._bridge._plugin_config";  // quorvel/_bridge/_plugin_config.py
inline constexpr const char* kReadExtension = "read_extension";
inline constexpr const char* kDeclarationError = "DeclarationError";
}  // namespace plugin_config

namespace plugin_loader {
inline constexpr const char* kModule = "quorvel._bridge.plugin_loader";  // quorvel/_bridge/plugin_loader.py
inline constexpr const char* kImportPlugin = "import_plugin";
inline constexpr const char* kLoadPlugins = "load_plugins";
inline constexpr const char* kActivateDeferredPlugins = "activate_deferred_plugins";
inline constexpr const char* kPluginFixtureHomes = "plugin_fixture_homes";
}  // namespace plugin_loader

namespace query_bridge {
inline constexpr const char* kModule = "quorvel._bridge.query_bridge";  // quorvel/_bridge/query_bridge.py
inline constexpr const char* kFixtureEntries = "fixture_entries";
inline constexpr const char* kPluginEntries = "plugin_entries";
inline constexpr const char* kTestFixtureDeps = "test_fixture_deps";
}  // namespace query_bridge

namespace runners {
inline constexpr const char* kModule = "quorvel._bridge._runners";  // quorvel/_bridge/_runners.py
inline constexpr const char* kDebugContext = "DebugContext";
inline constexpr const char* kDerivedLimit = "DerivedLimit";
}  // namespace runners

namespace spare {
/// Looked up in sys.modules, never imported: only the console entry point forks a spare.
inline constexpr const char* kModule = "quorvel._bridge._spare";  // quorvel/_bridge/_spare.py
inline constexpr const char* kOffered = "offered";
}  // namespace spare

namespace test_kind {
inline constexpr const char* kModule = "quorvel._bridge._test_kind";  // quorvel/_bridge/_test_kind.py
inline constexpr const char* kFromWire = "from_wire";
}  // namespace test_kind

namespace test_meta {
inline constexpr const char* kModule = "quorvel._bridge._test_meta";  // quorvel/_bridge/_test_meta.py
inline constexpr const char* kTestMeta = "TestMeta";
}  // namespace test_meta

namespace worker {
/// Run as `python -m` for each worker process (and a fork starter).
inline constexpr const char* kModule = "quorvel._bridge.worker";  // quorvel/_bridge/worker.py
}  // namespace worker

namespace session {
/// The fixture session: `conftest_loader.create_session` makes it, the core holds it for the run.
inline constexpr const char* kClass = "quorvel._bridge._session.Session";  // quorvel/_bridge/_session.py
inline constexpr const char* kRegistry = "registry";
inline constexpr const char* kRegistryAlias = "_registry";
inline constexpr const char* kPluginRegistry = "_plugin_registry";
inline constexpr const char* kAsyncBackend = "async_backend";
inline constexpr const char* kDiagnostics = "diagnostics";
inline constexpr const char* kPluginAnchorDirs = "plugin_anchor_dirs";
inline constexpr const char* kRecordPluginAnchor = "record_plugin_anchor";
inline constexpr const char* kSharedFixtureNames = "shared_fixture_names";
inline constexpr const char* kSharedFixtureGroups = "shared_fixture_groups";
inline constexpr const char* kProcessLifetimeFixtureNames = "process_lifetime_fixture_names";
inline constexpr const char* kRegisteredFixtureNames = "registered_fixture_names";
inline constexpr const char* kValidateFixtureNames = "validate_fixture_names";
inline constexpr const char* kFixtureRefs = "fixture_refs";
inline constexpr const char* kFindUnusedFixtures = "find_unused_fixtures";
inline constexpr const char* kFindTest = "find_test";
inline constexpr const char* kLoadForRun = "load_for_run";
inline constexpr const char* kImportsAsServed = "imports_as_served";
inline constexpr const char* kEnvironReadBefore = "environ_read_before";
inline constexpr const char* kEndModule = "end_module";
inline constexpr const char* kEndPackage = "end_package";
inline constexpr const char* kEndTask = "end_task";
inline constexpr const char* kEndProcess = "end_process";
inline constexpr const char* kPauseCollector = "pause_collector";
inline constexpr const char* kPublicNamespaceReplaced = "public_namespace_replaced";
inline constexpr const char* kFreezeCollected = "freeze_collected";
inline constexpr const char* kGetFixtureTimings = "get_fixture_timings";
inline constexpr const char* kGetCacheStats = "get_cache_stats";
}  // namespace session

}  // namespace quorvel::bridge::python_names
