#pragma once
// The inspector's background load of the Python-side data: one call that takes the
// interpreter lock for its whole body and returns plain data only.

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "query/entry.h"
#include "util/result.h"
#include "util/toml_table.h"

namespace quorvel::inspect {

struct InspectLoadArgs {
  std::vector<std::string> conftest_files;
  std::vector<std::string> test_files;
  std::vector<std::string> plugins;
  std::string root;
  const util::TomlTable* plugin_settings = nullptr;
  /// When given, the fixture modules of the test files' directories are registered too.
  const config::Config* config = nullptr;
};

struct InspectLoadData {
  std::vector<query::QueryEntry> fixtures;
  std::vector<query::QueryEntry> plugins;
  std::vector<query::QueryEntry> deps;
};

struct InspectLoadResult {
  /// The Python error's text when a call failed.
  Result<InspectLoadData> data;
  /// Set when the load was stopped by stop_inspect_load.
  bool stopped = false;
  /// What the Python code printed meanwhile (held, not written to the terminal).
  std::string output;
};

/// Opens a fixture session, loads the plugins, registers the fixture modules a run would give
/// the tests (the plugins' and those above the test files) and fetches fixtures, plugins and
/// the fixtures of each test. Takes and releases the interpreter lock itself; every Python
/// object is gone before it is released. sys.stdout and sys.stderr are bounded buffers meanwhile.
InspectLoadResult load_inspect_data(const InspectLoadArgs& args);

/// Stops a load that is still running in Python, so that the interpreter never shuts down
/// under it: a KeyboardInterrupt is raised in the loading thread, and the call waits (without
/// the lock) up to `wait` for the load to end. Called with the interpreter lock held.
void stop_inspect_load(std::chrono::milliseconds wait);

}  // namespace quorvel::inspect
