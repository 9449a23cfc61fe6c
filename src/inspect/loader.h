#pragma once
// The inspector's two tiers of data: a graph built at once from the test files alone, and the
// Python-side data (fixtures, plugins, which fixtures each test uses) loaded in the background.

#include <string>
#include <vector>

#include "channel/channel.h"
#include "config/cli/inspect.h"
#include "config/config.h"
#include "inspect/graph/model.h"
#include "query/ast.h"
#include "query/entry.h"
#include "util/result.h"
#include "util/toml_table.h"

namespace quorvel::inspect {

/// What the background load needs, owned by it.
struct Phase2Args {
  std::vector<std::string> conftest_files;
  std::vector<std::string> test_files;
  std::vector<std::string> plugins;
  std::string root;
  util::TomlTable plugin_settings;
  /// Finds the fixture modules above the test files, as collection does.
  config::Config config;
};

/// The one message of a background load: plain data only, no Python object.
struct Phase2Data {
  std::vector<query::QueryEntry> fixtures;
  std::vector<query::QueryEntry> plugins;
  std::vector<query::QueryEntry> deps;
};

/// What a refresh needs again.
struct RefreshArgs {
  config::cli::InspectArgs args;
  config::Config config;
};

using Phase2Sender = channel::Sender<Phase2Data>;
using Phase2Receiver = channel::Receiver<Phase2Data>;

/// The warning when narrowing to affected files fails.
inline constexpr std::string_view kAffectedFailed = "inspect: --affected filtering failed ({}), using all test files";

/// Test files and conftest files under the configured test paths.
struct InspectFiles {
  std::vector<std::string> test_files;
  std::vector<std::string> conftests;
};
Result<InspectFiles> collect_inspect_files(const config::Config& config);

Phase2Args phase2_args(const config::Config& config, const std::vector<std::string>& conftest_files,
                       const std::vector<std::string>& test_files);

/// Hands the load to the background loader and returns at once. One load runs at a time: a
/// newer request replaces one still waiting and runs after the current load ends (whose
/// result then finds its receiver gone). Fails only when the loader's thread cannot start.
Result<Ok> spawn_phase2(Phase2Args args, Phase2Sender sender);

/// The narrowing to affected test files: the affected subset, or an error text.
struct AffectedResult {
  std::vector<std::string> files;
  /// True when the changes touch the configuration, so every file counts.
  bool all = false;
};
Result<AffectedResult> filter_affected(const std::vector<std::string>& test_files, const std::string& root,
                                       const std::string& base, const std::vector<std::string>& plugins = {});

/// The static tier: tests and marks of the test files, narrowed by --affected, -E and the
/// last failures. An expression error is returned unchanged.
Result<graph::InspectGraph, query::DslError> build_phase1_graph(const config::cli::InspectArgs& args,
                                                                const config::Config& config,
                                                                std::vector<std::string> test_files);

}  // namespace quorvel::inspect
