#pragma once
// The merged configuration of one invocation: built-in defaults, then the [tool.quorvel]
// table, then the command line. Built once, then only read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "config/cli/debug.h"
#include "config/cli/enums.h"
#include "config/cli/query.h"
#include "config/cli/run.h"
#include "config/enums.h"
#include "config/pyproject.h"
#include "types/node_id.h"
#include "types/targets.h"
#include "util/toml_table.h"

namespace quorvel::config {

/// Serial, parallel or debugging execution.
struct ExecutionMode {
  struct Auto {
    friend bool operator==(Auto, Auto) = default;
  };
  struct Fixed {
    std::size_t count;
    friend bool operator==(Fixed, Fixed) = default;
  };
  struct Serial {
    friend bool operator==(Serial, Serial) = default;
  };
  struct Debug {
    bool always = false;
    friend bool operator==(Debug, Debug) = default;
  };
  std::variant<Auto, Fixed, Serial, Debug> v;

  /// `Auto` or `Fixed`, the two forms of a worker count.
  static ExecutionMode from_workers(const WorkerCount& workers);
  friend bool operator==(const ExecutionMode&, const ExecutionMode&) = default;
};

struct PathConfig {
  std::vector<std::filesystem::path> testpaths;
  /// The table's `testpaths` under the root directory; the command line never replaces it.
  std::vector<std::filesystem::path> configured_testpaths;
  std::vector<std::string> python_files;
  std::vector<std::string> norecursedirs;
  bool use_gitignore = true;

  /// The defaults, with the test path ".".
  static PathConfig default_config();
};

struct MarkerConfig {
  std::vector<std::string> names;
  std::vector<std::string> undescribed;
  std::optional<StrictMode> strict;
};

struct FilterConfig {
  std::vector<types::NodeId> node_ids;
  std::string affected_base = "HEAD";
  std::optional<std::string> affected;
  bool explicit_targets = false;
  ScheduleStrategy schedule = ScheduleStrategy::LongestFirst;
  std::optional<FailedMode> failed;
  /// Where the paths given whole and the node ids stand among the command line's targets.
  types::TargetPositions targets;
};

/// Plugin key to the values of its declared command-line options.
using PluginCliValues = std::unordered_map<std::string, util::TomlTable>;

struct FeatureConfig {
  std::vector<std::string> plugins;
  std::string async_backend = "asyncio";
  util::TomlTable plugin_settings;
  PluginCliValues plugin_cli_values;
  std::uint32_t cache_max_age = 50;
  bool cov = false;
  std::optional<cli::CovReportFormat> cov_report;
};

/// An invalid [tool.quorvel] table: the file and the error text.
struct TableError {
  std::filesystem::path path;
  std::string message;
};

struct Config {
  std::optional<std::uint64_t> timeout;
  std::optional<double> timeout_multiplier;
  ExecutionMode execution{ExecutionMode::Auto{}};
  std::uint64_t maxfail = 0;
  double spawn_overhead_ms = 250.0;
  std::uint64_t min_parallel_tests = 100;
  std::uint64_t retries = 0;
  std::uint64_t retries_delay = 0;
  std::uint64_t inspect_timeout = 30;
  std::uint8_t auto_arrange = 70;
  std::optional<std::uint64_t> durations;
  bool show_locals = false;
  bool show_internals = false;
  /// List every assertion without a message and every captured warning in the summary, not
  /// just their counts.
  bool expand_tips = false;
  bool expand_warnings = false;
  bool collection_profile = false;
  TbStyle tb = TbStyle::Detail;
  Verbosity verbosity = Verbosity::Normal;
  ColorMode color = ColorMode::Auto;
  KeepTmpMode keep_tmp = KeepTmpMode::Cleanup;
  std::filesystem::path rootdir;
  PathConfig paths;
  MarkerConfig markers;
  FilterConfig filter;
  FeatureConfig features;
  std::optional<pyproject::DoctestConfig> doctest;

  /// Defaults plus the table of rootdir/pyproject.toml; an invalid table ends the process
  /// with status 4 after printing "error: {path}: {message}". `before_exit` runs first: the
  /// host flushes there what Python code buffered, which the hard exit would lose.
  static Config load(const std::filesystem::path& rootdir, const std::function<void()>& before_exit = {});
  /// The same, with an invalid table returned instead of ending the process. `warn` false keeps
  /// a second reader of the file (the Python half asking for the patterns) from repeating the
  /// run's warning about a file it could not parse.
  static Result<Config, TableError> try_load(const std::filesystem::path& rootdir, bool warn = true);

  /// The options of `run` over the loaded configuration.
  static Config merge_run_args(Config config, const cli::RunArgs& args);
  /// The options of `debug` over the loaded configuration.
  static Config merge_debug_args(Config config, const cli::DebugArgs& args);
  /// The paths and colour of `query` over the loaded configuration.
  static Config merge_query_args(Config config, const cli::QueryArgs& args);

  /// Absolute paths unchanged, relative ones joined onto rootdir.
  std::vector<std::filesystem::path> merge_paths(const std::vector<std::filesystem::path>& paths) const;
  /// Node ids with their file part made absolute under rootdir and canonical where it exists.
  std::vector<types::NodeId> canonicalize_node_ids(const std::vector<types::NodeId>& node_ids) const;
};

/// Runs `before_exit` (when given), prints "error: {path}: {message}", flushes every standard
/// stream and ends the process with status 4.
[[noreturn]] void exit_on_table_error(const TableError& error, const std::function<void()>& before_exit = {});

namespace merge {

/// Marker names from `markers` entries ("name: description"), and those without a description.
std::pair<std::vector<std::string>, std::vector<std::string>> parse_marker_descriptions(
    const std::vector<std::string>& entries);

}  // namespace merge

}  // namespace quorvel::config
