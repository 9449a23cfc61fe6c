#pragma once
// A small command-line parser for one level of subcommands. The tree it parses against is
// plain data, so the same definition drives parsing, help and the completion scripts.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::config::cli {

enum class ArgKind {
  Flag,            // no value; true when given
  Count,           // no value; may repeat, counts occurrences (-vv)
  Value,           // exactly one value: attached ("--x=v", "-xv") or the next argument
  OptionalValue,   // zero or one value; a value counts only when attached with "="
  Positional,      // one positional value
  PositionalList,  // every remaining positional value, in order
};

struct PossibleValue {
  std::string name;
  std::string help;
};

/// One option or positional of a command.
struct ArgDef {
  // Every member has an initialiser: GCC warns about a member left out of a designated
  // initialiser unless it has one, and an option should name only the fields it sets.
  std::string id{};
  std::string long_name{};  // without the leading "--"; empty when there is none
  char short_name = 0;      // 0 when there is none
  std::string value_name{};
  std::string help{};
  std::string heading{};  // empty: listed under "Options"
  ArgKind kind = ArgKind::Flag;
  bool required = false;
  std::string missing_value{};  // value of an OptionalValue given bare
  std::vector<PossibleValue> possible_values{};
  /// Checks a value; returns the reason when it is refused.
  std::function<std::optional<std::string>(std::string_view)> validate{};
  std::vector<std::string> conflicts{};
  std::string env_name{};                  // shown in help only
  std::optional<std::string> env_value{};  // read once, when the option is built

  bool positional() const { return kind == ArgKind::Positional || kind == ArgKind::PositionalList; }
  /// The name shown for the value: the id when no value name was set.
  const std::string& shown_value_name() const { return value_name.empty() ? id : value_name; }
  bool takes_value() const { return kind != ArgKind::Flag && kind != ArgKind::Count; }
};

/// A command: the top level or one subcommand.
struct CommandDef {
  std::string name;
  std::string about;
  std::string after_help;
  std::string version;  // non-empty: -V/--version is accepted here
  bool hidden = false;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  const CommandDef* find_subcommand(std::string_view name) const;
  const ArgDef* find_arg(std::string_view id) const;
};

enum class ErrorKind {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  ValueValidation,
  ArgumentConflict,
  UnexpectedMultipleUsage,
  MissingRequiredArgument,
  MissingSubcommand,
  NoValue,
  TooManyValues,
  InvalidUtf8,
};

/// A parse failure, or a help or version display. `text` is ready to print.
struct ParseError {
  ErrorKind kind;
  std::string text;
};

/// What a successful parse recorded for one command.
struct ArgMatches {
  std::set<std::string> known;                     // ids the command defines
  std::map<std::string, std::size_t> occurrences;  // ids that were given
  std::map<std::string, std::vector<std::string>> values;
  std::string subcommand_name;  // empty when none was given
  std::shared_ptr<ArgMatches> subcommand;

  /// Whether a flag was given; nullopt when the command does not define it.
  std::optional<bool> flag(const std::string& id) const;
  std::size_t count(const std::string& id) const;
  /// Removes and returns the first value of the id.
  std::optional<std::string> take_one(const std::string& id);
  /// Removes and returns every value of the id, in command-line order.
  std::vector<std::string> take_all(const std::string& id);
};

/// Parses `argv` (program name first) against the tree.
Result<ArgMatches, ParseError> parse(const CommandDef& root, const std::vector<std::string>& argv);

/// Renders an error message with the usage of the command at `path` (names from the root).
ParseError make_error(ErrorKind kind, const CommandDef& root, const std::vector<std::string>& path,
                      std::string_view message);

/// The help text of the command at `path`; `long_form` is --help, otherwise -h.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, bool long_form);

/// "name version\n".
std::string render_version(const CommandDef& root);

/// The usage line of the command at `path`, e.g. "quorvel run [OPTIONS] [PATHS]...".
std::string render_usage(const CommandDef& root, const std::vector<std::string>& path);

/// How an argument is named in messages: "--tb <TB>", "-x", "[PATHS]...".
std::string display_arg(const ArgDef& arg);

/// The subcommand the parser adds after the defined ones.
inline constexpr std::string_view kHelpSubcommand = "help";
inline constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace quorvel::config::cli
