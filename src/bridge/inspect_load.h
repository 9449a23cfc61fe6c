#pragma once
// The inspector's background load of the Python-side data: one call that takes the
// interpreter lock for its whole body and returns plain data only.

#include <string>
#include <vector>

#include "query/entry.h"
#include "util/result.h"
#include "util/toml.h"

namespace quorvel::bridge {

struct InspectLoadArgs {
  std::vector<std::string> conftest_files;
  std::vector<std::string> test_files;
  std::vector<std::string> plugins;
  std::string root;
  const toml::table* plugin_settings = nullptr;
};

struct InspectLoadData {
  std::vector<query::QueryEntry> fixtures;
  std::vector<query::QueryEntry> plugins;
  std::vector<query::QueryEntry> deps;
};

struct InspectLoadResult {
  /// The Python error's text when a call failed.
  Result<InspectLoadData> data;
  /// What the Python code printed meanwhile (held, not written to the terminal).
  std::string output;
};

/// Opens a fixture session, loads the plugins and fetches fixtures, plugins and the fixtures of
/// each test. Takes and releases the interpreter lock itself; every Python object is gone
/// before it is released. sys.stdout and sys.stderr are bounded buffers meanwhile.
InspectLoadResult load_inspect_data(const InspectLoadArgs& args);

}  // namespace quorvel::bridge
