#pragma once
// Command-line options that Python plugins declare: added to the tree at run time and read
// back as TOML values for the plugin's settings.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/cli/parser.h"
#include "util/toml.h"

namespace quorvel::config::cli {

enum class PluginValueType { Str, Bool, Int, Float };

/// The value type selected by a Python type name: "bool", "int", "float", anything else text.
PluginValueType plugin_value_type(std::string_view python_type_name);

struct PluginCliOption {
  std::string name;
  std::string flag;  // the long option as typed, with its leading "--"
  std::string help;
  std::optional<std::string> env;
  std::optional<char> short_name;
  bool has_default = false;
  PluginValueType value_type = PluginValueType::Str;
};

/// Plugin key (module name) to its option prefix and its options in declaration order.
using PluginOptionMap = std::unordered_map<std::string, std::pair<std::string, std::vector<PluginCliOption>>>;
/// Plugin key to the values of its options, by option name.
using PluginValues = std::unordered_map<std::string, toml::table>;

/// Adds one top-level option per declared option; environment variables are read now.
CommandDef add_plugin_args(CommandDef command, const PluginOptionMap& plugins);

/// Reads the declared options back from a parse of a tree built by add_plugin_args.
PluginValues extract_plugin_values(const ArgMatches& matches, const PluginOptionMap& plugins);

/// Why `text` is no value of an option of `type`; nothing when it is one (any text is a Str).
std::optional<std::string> plugin_value_problem(PluginValueType type, std::string_view text);

/// A signed 64-bit decimal: optional "+" or "-", then digits, nothing else.
std::optional<std::int64_t> parse_plugin_int(std::string_view text);
/// A 64-bit float in decimal or exponent notation, or inf/infinity/nan in any case.
std::optional<double> parse_plugin_float(std::string_view text);

}  // namespace quorvel::config::cli
