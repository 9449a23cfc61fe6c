#pragma once
// Options that Python plugins declare, on the command line: refusing declarations that cannot
// work, reading their values by hand when the base parser stopped at one, and merging the
// values into the configuration.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/cli/command.h"
#include "config/cli/parser.h"
#include "config/cli/plugin.h"
#include "config/config.h"
#include "pipeline/run.h"
#include "types/exit.h"

namespace quorvel::pipeline {

using config::cli::PluginOptionMap;
using config::cli::PluginValues;

/// The message when two plugins declare the same prefix.
std::optional<std::string> validate_prefix_uniqueness(const PluginOptionMap& map);

/// The message when a plugin option's long name or short letter is already taken: by an option
/// of the command tree (any subcommand's too, since plugin options are stripped wherever they
/// stand) or by another plugin option.
std::optional<std::string> find_option_clash(const PluginOptionMap& map, const config::cli::CommandDef& tree);

/// The plugin options' values read from `args` by hand; the usage error's text when a value of a
/// number option is not a number of its type.
Result<PluginValues> scan_plugin_values(const PluginOptionMap& map, const std::vector<std::string>& args);

/// `args` without the plugin options and the values they consume.
std::vector<std::string> strip_plugin_flags(const PluginOptionMap& map, const std::vector<std::string>& args);

/// Sets each plugin's values in its `plugin_settings` table and keeps them all as the
/// configuration's plugin command-line values.
void merge_plugin_cli_values(config::Config& config, PluginValues values);

/// The error that refuses plugin settings the Python half cannot read: a key or a text value that
/// is not valid UTF-8 (a value from the environment may be anything), named by its dotted path and
/// never shown. Checked once, before anything hands the settings on.
std::optional<std::string> refuse_unreadable_plugin_settings(const toml::table& settings);

/// Whether a failed first parse may be about plugin options: an unknown argument or subcommand, or
/// a help request.
bool plugin_options_may_apply(config::cli::ErrorKind kind);

/// The command line re-resolved without the plugin options, and the values they were given.
struct PluginReparse {
  config::cli::QuorvelCli::Resolved resolved;
  PluginValues values;
};

/// What the plugins make of a first parse that failed: nothing (no plugin declares an option;
/// the caller reports the error as usual), a finished invocation, or the re-resolved command.
using PluginRetry = std::variant<std::monostate, types::ExitCode, PluginReparse>;

/// The first parse of `argv` (program name first) failed with `first_error`: ask the project's
/// plugins for their options, answer a help request with them, refuse them beside a command that
/// does not take them, or read and strip them and resolve again.
Result<PluginRetry, PythonRaised> retry_with_plugin_options(const std::vector<std::string>& argv,
                                                            config::cli::ErrorKind first_error);

/// The first parse succeeded and the configuration lists plugins: parse `argv` again with their
/// options, which picks up values from environment variables, and merge them into `config`.
/// An exit code ends the invocation.
Result<std::optional<types::ExitCode>, PythonRaised> merge_plugin_options(const std::vector<std::string>& argv,
                                                                          config::Config& config);

}  // namespace quorvel::pipeline
