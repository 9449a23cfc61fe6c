#pragma once
// The options of `query` and of the deprecated `fixtures`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/cli/parser.h"
#include "config/enums.h"
#include "config/resource_kind.h"

namespace quorvel::config::cli {

struct QueryArgs {
  ResourceKind resource = ResourceKind::Tests;
  std::optional<std::string> expression;
  bool fzf = false;
  std::optional<std::string> detail;
  bool jsonl = false;
  bool count = false;
  bool tree = false;
  std::optional<ColorMode> color;
  std::vector<std::filesystem::path> paths;

  /// Adds the options of `query` to the command, with its after-help.
  static void augment_args(CommandDef& cmd);
  /// Reads the record from the parse result of `query`.
  static Result<QueryArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
};

struct FixturesArgs {
  std::vector<std::filesystem::path> paths;

  /// Adds the positional paths of `fixtures`.
  static void augment_args(CommandDef& cmd);
  /// Reads the record from the parse result of `fixtures`.
  static Result<FixturesArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
};

/// The text shown after the options in the help of `query`: the resources, the predicates of
/// the query language, the matchers and examples.
const std::string& query_after_help();

}  // namespace quorvel::config::cli
