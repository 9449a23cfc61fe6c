#pragma once
// The options of `run`, the main and default subcommand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/cli/enums.h"
#include "config/cli/parser.h"
#include "config/cli/shared.h"
#include "config/enums.h"
#include "types/node_id.h"

namespace quorvel::config::cli {

struct RunArgs {
  std::vector<std::filesystem::path> paths;
  std::vector<types::NodeId> node_ids;
  /// The positionals as given, paths and node ids in their order.
  std::vector<std::filesystem::path> targets;
  FilteringArgs filter;
  FailedFilterArgs failed_filter;
  VerbosityArgs verbosity;
  bool exitfirst = false;
  std::optional<std::uint64_t> maxfail;
  bool serial = false;
  bool doctest_modules = false;
  std::optional<WorkerCount> workers;
  std::optional<ScheduleStrategy> schedule;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> retries;
  std::optional<StrictMode> strict;
  bool quiet = false;
  std::optional<TbStyle> tb;
  bool show_locals = false;
  bool show_internals = false;
  bool tips = false;
  bool warnings = false;
  std::optional<ColorMode> color;
  std::optional<std::uint64_t> durations;
  bool collection_profile = false;
  std::optional<KeepTmpMode> keep_tmp;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> junit_xml;
  bool cov = false;
  std::optional<CovReportFormat> cov_report;

  /// Adds the options of `run` to the command, in help order.
  static void augment_args(CommandDef& cmd);
  /// Reads the record from the parse result of `run`.
  static Result<RunArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
  /// The first conflict between options that the parser does not refuse itself, as a message.
  std::optional<std::string> validate() const;
};

/// The checks on the verbosity group shared by `run` and `debug`.
std::optional<std::string> validate_verbosity(const VerbosityArgs& verbosity);

// Definitions that `debug` shares with `run`.
ArgDef paths_arg();
ArgDef quiet_arg();
ArgDef tb_arg();
ArgDef show_locals_arg();
ArgDef keep_tmp_arg();
ArgDef color_arg();

}  // namespace quorvel::config::cli
