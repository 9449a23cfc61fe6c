#pragma once
// The options of `inspect`, the full-screen browser of the suite.

#include <optional>
#include <string>

#include "config/cli/parser.h"
#include "config/cli/shared.h"

namespace quorvel::config::cli {

struct InspectArgs {
  std::optional<std::string> name;
  FilteringArgs filter;
  FailedFilterArgs failed_filter;

  /// Adds the options of `inspect` to the command.
  static void augment_args(CommandDef& cmd);
  /// Reads the record from the parse result of `inspect`.
  static Result<InspectArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
};

}  // namespace quorvel::config::cli
