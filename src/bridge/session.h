#pragma once
// The native handle on the Python fixture session and the operations on it. The handle is opaque
// outside the bridge; bridge/session_object.h has the calls that take the Python object itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/toml_table.h"

#include "bridge/py_object.h"
#include "bridge/violation.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"

namespace quorvel::bridge {

/// One diagnostic as the Python half reports it; the reporters turn it into a summary entry.
struct RawDiagnostic {
  std::string severity;
  std::string context;
  std::string message;
  std::string file;
  std::uint32_t lineno = 0;
};

struct SourceDeclaration {
  std::string name;
  std::string lifetime;
  std::uint32_t line = 0;
};

class FixtureSession {
 public:
  /// A handle on no session: phases built without Python (tests of the phase checks) hold one.
  FixtureSession() = default;
  /// Calls conftest_loader.create_session(conftest_paths, rootdir=...).
  static PyResult<std::pair<FixtureSession, std::vector<RawViolation>>> create(
      const std::vector<std::string>& conftest_paths, const std::string& rootdir);

  /// Loads the configured plugins into `_plugin_registry`.
  PyResult<Ok> load_plugins(const std::vector<std::string>& plugin_names, const util::TomlTable& plugin_settings);
  /// Resolves the async backend into `async_backend`.
  PyResult<Ok> init_async_backend(const std::string& backend);

  std::vector<std::string> plugin_anchor_dirs();
  Result<Ok, types::CollectError> record_plugin_anchor(const std::string& dir);
  std::vector<std::string> shared_fixture_names();
  std::vector<std::vector<std::string>> shared_fixture_groups();
  Result<std::vector<SourceDeclaration>, types::CollectError> module_source_declarations(
      const std::string& module_path);
  std::vector<std::string> process_lifetime_fixture_names();

  /// Imports a test module for running its tests, unless it is imported already; an import
  /// error is left for its tests to report, so only Ctrl+C fails it.
  PyResult<Ok> load_for_run(std::string_view module_path);
  /// Imports a test module for running its tests, unless it is imported already, and tells
  /// whether it holds exactly `served` (the tests the module cache gave for it), by name and case
  /// id. An import error is the error, and stays the module's for a later collection of it.
  PyResult<bool> imports_as_served(std::string_view module_path, std::span<const types::TestItemPtr> served);
  /// The environment variables the project's code read in this process up to and including the
  /// first load of each of `module_paths`, by name, or nothing for a module never loaded here.
  PyResult<std::vector<std::optional<std::vector<std::string>>>> environ_read_before(
      std::span<const std::string> module_paths);
  PyResult<Ok> end_module(const std::string& module_path);
  PyResult<Ok> end_package(const std::string& package_path);
  PyResult<Ok> end_task();
  PyResult<Ok> end_process();
  /// Calls pause_collector(): the cyclic collector stays off while collection builds objects
  /// that live for the whole run.
  PyResult<Ok> pause_collector();
  /// Whether the conftests and plugins loaded so far replaced or wrapped anything in quorvel's
  /// public namespace: the static reading of test files then proves nothing.
  PyResult<bool> public_namespace_replaced();
  /// Calls freeze_collected(): one pass frees collection's garbage, and the rest is left out of
  /// later cyclic collections, which would otherwise walk it again and again while tests run;
  /// the collector is back as it was before pause_collector().
  PyResult<Ok> freeze_collected();

  /// The Python session object (borrowed); the bridge alone reads it.
  PyObject* object() const noexcept { return obj_.get(); }

 private:
  explicit FixtureSession(capi::PyRef obj) : obj_(std::move(obj)) {}
  capi::PyRef obj_;
};

Result<std::vector<std::string>, types::CollectError> registered_fixture_names(FixtureSession& session);
/// Unknown fixture names: (node id, fixture name) pairs as the Python half reports them.
Result<std::vector<std::pair<types::NodeId, std::string>>, types::CollectError> validate_fixture_names(
    FixtureSession& session, const std::vector<types::TestItemPtr>& items);
/// For each list of fixture names, the (name, reached from) pairs that collecting a test of
/// `module_path` asking for them would record as its `fixref_deps` now.
PyResult<std::vector<std::vector<types::TextPair>>> fixture_refs(
    FixtureSession& session, const std::string& module_path, const std::vector<std::vector<std::string>>& name_lists);
PyResult<std::vector<RawViolation>> find_unused_fixtures(FixtureSession& session,
                                                         const std::vector<types::TestItemPtr>& items);
/// Reads and clears the session's diagnostics; any failure leaves them and returns none.
std::vector<RawDiagnostic> drain_session_diagnostics(FixtureSession& session);

}  // namespace quorvel::bridge
