#pragma once
// The whole command line: the top-level command, its subcommands and their resolution.

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/cli/debug.h"
#include "config/cli/inspect.h"
#include "config/cli/parser.h"
#include "config/cli/query.h"
#include "config/cli/run.h"
#include "types/node_id.h"

namespace quorvel::config::cli {

/// The shells that completion scripts are written for, in the order they are offered.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

/// The chosen subcommand.
struct Command {
  struct Env {};
  struct Completions {
    Shell shell;
  };
  using Variant = std::variant<RunArgs, DebugArgs, QueryArgs, InspectArgs, Env, Completions, FixturesArgs>;
  Variant v;

  /// Appends the seven subcommands, in order, to the command.
  static void augment_subcommands(CommandDef& cmd);
  /// Reads the chosen subcommand from a parse result.
  static Result<Command, ParseError> from_arg_matches_mut(ArgMatches& m);
  /// The variant name with its record and every field, for internal errors.
  std::string debug() const;
};

/// The parsed command line.
struct QuorvelCli {
  bool no_use_gitignore = false;
  std::optional<Command> command;

  /// A fresh tree of the whole command line, to which options may be added before parsing.
  static CommandDef command_def();
  /// Reads a successful parse result.
  static Result<QuorvelCli, ParseError> from_arg_matches_mut(ArgMatches& m);
  /// Parses `args` (program name first) against a fresh tree.
  static Result<QuorvelCli, ParseError> try_parse_from(const std::vector<std::string>& args);

  struct Resolved {
    Command command;
    bool use_gitignore = true;
  };
  /// Parses `args`, falling back to `run` when the subcommand is left out.
  static Result<Resolved, ParseError> resolve(const std::vector<std::string>& args);
};

/// Splits the positionals of `run` and `debug` into paths and node ids, in place.
void partition_command(Command& command);

/// Plain paths (and the file parts of node ids) without duplicates, and the node ids.
std::pair<std::vector<std::filesystem::path>, std::vector<types::NodeId>> partition_positionals(
    std::vector<std::filesystem::path> paths);

/// True when both paths have the same components (trailing and repeated separators and
/// inner "." components do not count).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

/// The name and version of the C++ compiler that built the module, e.g. {"g++", "12.2.0"}.
std::pair<std::string, std::string> build_toolchain();

}  // namespace quorvel::config::cli
