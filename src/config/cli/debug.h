#pragma once
// The options of `debug`: a serial run under the Python debugger.

#include <filesystem>
#include <optional>
#include <vector>

#include "config/cli/parser.h"
#include "config/cli/shared.h"
#include "config/enums.h"
#include "types/node_id.h"

namespace quorvel::config::cli {

struct DebugArgs {
  std::vector<std::filesystem::path> paths;
  std::vector<types::NodeId> node_ids;
  /// The positionals as given, paths and node ids in their order.
  std::vector<std::filesystem::path> targets;
  bool always = false;
  FilteringArgs filter;
  FailedFilterArgs failed_filter;
  VerbosityArgs verbosity;
  bool quiet = false;
  std::optional<TbStyle> tb;
  bool show_locals = false;
  std::optional<KeepTmpMode> keep_tmp;
  std::optional<ColorMode> color;

  /// Adds the options of `debug` to the command, in help order.
  static void augment_args(CommandDef& cmd);
  /// Reads the record from the parse result of `debug`.
  static Result<DebugArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
  /// "use -v/-vv or --verbose=LEVEL, not both." when both forms were given.
  std::optional<std::string> validate() const;
};

}  // namespace quorvel::config::cli
