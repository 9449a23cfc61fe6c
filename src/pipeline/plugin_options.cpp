#include "pipeline/plugin_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <variant>

#include "bridge/cli_host.h"
#include "bridge/plugin_cli.h"
#include "config/rootdir.h"
#include "log/log.h"
#include "types/usage_error.h"
#include "util/escape.h"
#include "util/output.h"
#include "util/utf8.h"

namespace quorvel::pipeline {
namespace {

using config::cli::ArgDef;
using config::cli::CommandDef;
using config::cli::PluginCliOption;
using config::cli::PluginValueType;

constexpr std::string_view kTarget = "_quorvel::pipeline";

// The flag without its two leading hyphens, as the parser takes it: a prefix that begins with
// "-" keeps its own hyphens, and is then refused as a name nobody can type.
std::string_view long_name_of(std::string_view flag) {
  if (flag.substr(0, 2) == "--") flag.remove_prefix(2);
  return flag;
}

std::string_view before_equals(std::string_view arg) { return arg.substr(0, arg.find('=')); }

// The value as the option's type; the usage error when the text is not one.
std::optional<std::string> store(PluginValues& values, const std::string& plugin, const PluginCliOption& opt,
                                 const std::string& text) {
  if (auto problem = config::cli::plugin_value_problem(opt.value_type, text))
    return fmt::format("invalid value '{}' for '{}': {}", util::terminal_safe(text), opt.flag, *problem);
  toml::table& table = values[plugin];
  switch (opt.value_type) {
    case PluginValueType::Int: table.insert_or_assign(opt.name, *config::cli::parse_plugin_int(text)); break;
    case PluginValueType::Float: table.insert_or_assign(opt.name, *config::cli::parse_plugin_float(text)); break;
    default: table.insert_or_assign(opt.name, text);
  }
  return std::nullopt;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool typable_long_name(std::string_view prefix, std::string_view long_name) {
  if (prefix.empty() || long_name.empty() || !is_ascii_alnum(long_name.front())) return false;
  for (char c : long_name)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Who holds a name already, for the clash message.
struct Holder {
  std::string what;
};

std::string builtin(const ArgDef& arg, const std::string& command_path, bool short_form) {
  std::string shown = short_form ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
  if (short_form && !arg.long_name.empty()) shown += fmt::format(" (--{})", arg.long_name);
  return fmt::format("the built-in option '{}' of '{}'", shown, command_path);
}

void collect_builtins(const CommandDef& cmd, const std::string& path, std::map<std::string, Holder>& longs,
                      std::map<char, Holder>& shorts) {
  // Every command accepts -h/--help; a command with a version -V/--version.
  longs.try_emplace("help", Holder{fmt::format("the built-in option '--help' of '{}'", path)});
  shorts.try_emplace('h', Holder{fmt::format("the built-in option '-h' (--help) of '{}'", path)});
  if (!cmd.version.empty()) {
    longs.try_emplace("version", Holder{fmt::format("the built-in option '--version' of '{}'", path)});
    shorts.try_emplace('V', Holder{fmt::format("the built-in option '-V' (--version) of '{}'", path)});
  }
  for (const auto& arg : cmd.args) {
    if (arg.positional()) continue;
    if (!arg.long_name.empty()) longs.try_emplace(arg.long_name, Holder{builtin(arg, path, false)});
    if (arg.short_name) shorts.try_emplace(arg.short_name, Holder{builtin(arg, path, true)});
  }
  for (const auto& sub : cmd.subcommands) collect_builtins(sub, path + " " + sub.name, longs, shorts);
}

using config::cli::ErrorKind;

bool is_help(ErrorKind kind) {
  return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
}

// Where case A looks for the project. A leading subcommand name is skipped, so that
// `quorvel run --acme-level 5` run from a subdirectory still finds the project above it.
std::optional<std::filesystem::path> root_start(const std::vector<std::string>& argv, const CommandDef& tree) {
  std::size_t i = 1;
  if (i < argv.size() && (argv[i] == config::cli::kHelpSubcommand || tree.find_subcommand(argv[i]))) ++i;
  if (i >= argv.size() || argv[i].empty() || argv[i].front() == '-') return std::nullopt;
  return std::filesystem::path(argv[i]);
}

// The plugins' options; nothing when none declares one, or the exit code of declarations that
// cannot work (the message printed). A Python error is left pending.
using Discovered = std::variant<std::monostate, PluginOptionMap, types::ExitCode>;

Result<Discovered, PythonRaised> discover(const config::Config& config) {
  auto found = bridge::discover_plugin_cli(config.features.plugins, *config.features.plugin_settings);
  if (!found) {
    found.error().restore();
    return fail(PythonRaised{});
  }
  auto message = std::move(found->malformed);
  const PluginOptionMap& map = found->options;
  if (!message && map.empty()) return Discovered{};
  if (!message) message = validate_prefix_uniqueness(map);
  if (!message) message = find_option_clash(map, config::cli::QuorvelCli::command_def());
  if (message) return Discovered{types::usage_error(util::terminal_safe(*message))};
  return Discovered{std::move(found->options)};
}

// The values of the environment variables of the options the command line left out, added to
// `values` as the parser reads them (a number option's variable refused by its name); the
// parser's error text when one is refused. The options themselves may stand after the
// subcommand, where the parser does not take them: the command line was scanned by hand.
std::optional<std::string> add_env_values(const PluginOptionMap& map, const std::string& program,
                                          PluginValues& values) {
  PluginOptionMap rest;
  for (const auto& [plugin, entry] : map) {
    auto given = values.find(plugin);
    auto& kept = rest[plugin] = {entry.first, {}};
    for (const auto& opt : entry.second)
      if (opt.env && (given == values.end() || !given->second.contains(opt.name))) kept.second.push_back(opt);
  }
  auto matches =
      config::cli::parse(config::cli::add_plugin_args(config::cli::QuorvelCli::command_def(), rest), {program});
  if (!matches) return matches.error().text;
  for (auto& [plugin, table] : config::cli::extract_plugin_values(*matches, rest))
    for (const auto& [name, value] : table) values[plugin].insert_or_assign(name, value);
  return std::nullopt;
}

// The commands that load the plugins and so take their options; a bare invocation is `run`.
constexpr std::array<std::string_view, 4> kPluginCommands = {"run", "debug", "query", "fixtures"};

bool takes_plugin_options(std::string_view command) {
  return std::find(kPluginCommands.begin(), kPluginCommands.end(), command) != kPluginCommands.end();
}

std::string_view command_name(const config::cli::Command& command) {
  struct Name {
    std::string_view operator()(const config::cli::RunArgs&) const { return "run"; }
    std::string_view operator()(const config::cli::DebugArgs&) const { return "debug"; }
    std::string_view operator()(const config::cli::QueryArgs&) const { return "query"; }
    std::string_view operator()(const config::cli::FixturesArgs&) const { return "fixtures"; }
    std::string_view operator()(const config::cli::InspectArgs&) const { return "inspect"; }
    std::string_view operator()(const config::cli::Command::Env&) const { return "env"; }
    std::string_view operator()(const config::cli::Command::Completions&) const { return "completions"; }
  };
  return std::visit(Name{}, command.v);
}

// The tree whose help lists the plugin options: on the top level, which is `run` when bare, and
// on every command that takes them.
CommandDef help_tree(const PluginOptionMap& map) {
  CommandDef tree = config::cli::add_plugin_args(config::cli::QuorvelCli::command_def(), map);
  for (auto& sub : tree.subcommands) {
    if (!takes_plugin_options(sub.name)) continue;
    CommandDef bare = std::move(sub);
    sub = config::cli::add_plugin_args(std::move(bare), map);
  }
  return tree;
}

// The first argument that is a plugin option, as typed.
std::optional<std::string> first_plugin_option(const PluginOptionMap& map, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const auto& [plugin, entry] : map) {
      for (const auto& opt : entry.second) {
        bool short_form = opt.short_name && args[i].size() == 2 && args[i][0] == '-' && args[i][1] == *opt.short_name;
        if (before_equals(args[i]) == opt.flag || short_form) return args[i];
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool plugin_options_may_apply(ErrorKind kind) {
  // A bare `run` that begins with a path fails as an unknown subcommand first.
  return kind == ErrorKind::UnknownArgument || kind == ErrorKind::InvalidSubcommand || is_help(kind);
}

Result<PluginRetry, PythonRaised> retry_with_plugin_options(const std::vector<std::string>& argv,
                                                            ErrorKind first_error) {
  std::filesystem::path root = config::find_rootdir(root_start(argv, config::cli::QuorvelCli::command_def()));
  if (!config::has_plugins_configured(root)) {
    // The plugins may sit in a table that cannot be read (not UTF-8, no TOML, nested too deep): the
    // warning that says so comes before the refusal of an option one of them would have taken.
    if (!is_help(first_error)) (void)config::Config::try_load(root);
    return PluginRetry{};
  }
  // This configuration serves the discovery only; the run loads its own from its root.
  auto found = discover(config::Config::load(root, bridge::flush_python_std_streams));
  if (!found) return fail(PythonRaised{});
  if (auto code = std::get_if<types::ExitCode>(&*found)) return PluginRetry{*code};
  if (!std::holds_alternative<PluginOptionMap>(*found)) return PluginRetry{};
  const PluginOptionMap& map = std::get<PluginOptionMap>(*found);

  // Help and version answer as they do without the plugin options; the help of a command that
  // takes them lists them.
  std::vector<std::string> stripped = strip_plugin_flags(map, argv);
  auto resolved = config::cli::QuorvelCli::resolve(stripped);
  if (!resolved) {
    ErrorKind kind = resolved.error().kind;
    if (kind == ErrorKind::DisplayVersion) {
      util::write_stdout(resolved.error().text);
      return PluginRetry{types::exit_code::kSuccess};
    }
    if (is_help(kind)) {
      auto listed = config::cli::parse(help_tree(map), stripped);
      // A help that the plugins may have added to ends with one blank line, whichever command it is for.
      const std::string& help = !listed && is_help(listed.error().kind) ? listed.error().text : resolved.error().text;
      util::write_stdout(help + "\n");
      return PluginRetry{types::exit_code::kSuccess};
    }
    util::write_stderr(resolved.error().text + "\n");
    return PluginRetry{types::exit_code::kUsage};
  }
  std::string_view command = command_name(resolved->command);
  if (!takes_plugin_options(command)) {
    // Refused as the parser refuses any option the command does not define.
    auto given = first_plugin_option(map, argv);
    util::write_stderr(config::cli::make_error(ErrorKind::UnknownArgument, config::cli::QuorvelCli::command_def(),
                                               {std::string(command)},
                                               fmt::format("unexpected argument '{}' found", given.value_or("")))
                           .text +
                       "\n");
    return PluginRetry{types::exit_code::kUsage};
  }

  auto values = scan_plugin_values(map, argv);
  if (!values) return PluginRetry{types::usage_error(values.error().message)};
  if (auto refused = add_env_values(map, argv.front(), *values)) {
    util::write_stderr(*refused + "\n");
    return PluginRetry{types::exit_code::kUsage};
  }
  return PluginRetry{PluginReparse{std::move(resolved).value(), std::move(values).value()}};
}

Result<std::optional<types::ExitCode>, PythonRaised> merge_plugin_options(const std::vector<std::string>& argv,
                                                                          config::Config& config) {
  auto found = discover(config);
  if (!found) return fail(PythonRaised{});
  if (auto code = std::get_if<types::ExitCode>(&*found)) return std::optional<types::ExitCode>(*code);
  if (!std::holds_alternative<PluginOptionMap>(*found)) return std::optional<types::ExitCode>();
  const PluginOptionMap& map = std::get<PluginOptionMap>(*found);
  CommandDef tree = config::cli::add_plugin_args(config::cli::QuorvelCli::command_def(), map);
  auto matches = config::cli::parse(tree, argv);
  if (!matches) {
    const auto& err = matches.error();
    switch (err.kind) {
      case ErrorKind::UnknownArgument:
      case ErrorKind::InvalidSubcommand:
      case ErrorKind::DisplayHelp:
      case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      case ErrorKind::DisplayVersion:
        QLOG(Debug, kTarget, "Phase 2 plugin CLI parse encountered non-fatal error, skipping",
             {log::Field{"error", err.text}});
        return std::optional<types::ExitCode>();
      default: util::write_stderr(err.text + "\n"); return std::optional<types::ExitCode>(types::exit_code::kUsage);
    }
  }
  merge_plugin_cli_values(config, config::cli::extract_plugin_values(*matches, map));
  return std::optional<types::ExitCode>();
}

std::optional<std::string> validate_prefix_uniqueness(const PluginOptionMap& map) {
  std::unordered_map<std::string, std::string> seen;
  for (const auto& [plugin, entry] : map) {
    auto [it, inserted] = seen.try_emplace(entry.first, plugin);
    if (!inserted)
      return fmt::format("plugin CLI prefix conflict: plugins '{}' and '{}' both use prefix '{}'", it->second, plugin,
                         entry.first);
  }
  return std::nullopt;
}

std::optional<std::string> find_option_clash(const PluginOptionMap& map, const CommandDef& tree) {
  std::map<std::string, Holder> longs;
  std::map<char, Holder> shorts;
  collect_builtins(tree, tree.name, longs, shorts);
  for (const auto& [plugin, entry] : map) {
    for (const auto& opt : entry.second) {
      std::string long_name(long_name_of(opt.flag));
      // A name nobody can type (a space, "=", an empty prefix) or a letter such as "-", which
      // would take "--" away from the command line, is refused like a taken one. So is a prefix
      // that begins with "-": "----level" would be shown one way and parsed another.
      if (!typable_long_name(entry.first, long_name)) {
        std::string why = typable_long_name(entry.first, entry.first)
                              ? std::string()
                              : fmt::format(": its prefix '{}' must begin with an ASCII letter or digit and hold only "
                                            "those, '-' and '_'",
                                            util::terminal_safe(entry.first));
        return fmt::format("plugin CLI option '{}' of plugin '{}' is not a valid option name{}",
                           util::terminal_safe(opt.flag), plugin, why);
      }
      if (opt.short_name && !is_ascii_alnum(*opt.short_name))
        return fmt::format("plugin CLI option '{}' of plugin '{}': its short letter must be an ASCII letter or digit",
                           opt.flag, plugin);
      std::string mine = fmt::format("'--{}' of plugin '{}'", long_name, plugin);
      auto [lit, long_free] = longs.try_emplace(long_name, Holder{mine});
      if (!long_free) return fmt::format("plugin CLI option conflict: {} is also {}", mine, lit->second.what);
      if (!opt.short_name) continue;
      std::string mine_short = fmt::format("'-{}' (--{}) of plugin '{}'", *opt.short_name, long_name, plugin);
      auto [sit, short_free] = shorts.try_emplace(*opt.short_name, Holder{mine_short});
      if (!short_free) return fmt::format("plugin CLI option conflict: {} is also {}", mine_short, sit->second.what);
    }
  }
  return std::nullopt;
}

Result<PluginValues> scan_plugin_values(const PluginOptionMap& map, const std::vector<std::string>& args) {
  PluginValues values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    for (const auto& [plugin, entry] : map) {
      for (const auto& opt : entry.second) {
        bool is_bool = opt.value_type == PluginValueType::Bool;
        std::optional<std::string> text;
        auto eq = arg.find('=');
        if (std::string_view(arg).substr(0, eq) == opt.flag) {
          matched = true;
          if (is_bool) {
            values[plugin].insert_or_assign(opt.name, true);
          } else if (eq != std::string::npos) {
            text = arg.substr(eq + 1);
          } else if (i + 1 < args.size()) {
            text = args[++i];
          }
        } else if (opt.short_name && arg.size() == 2 && arg[0] == '-' && arg[1] == *opt.short_name) {
          matched = true;
          if (is_bool) values[plugin].insert_or_assign(opt.name, true);
          else if (i + 1 < args.size()) text = args[++i];
        }
        if (text) {
          if (auto problem = store(values, plugin, opt, *text)) return fail(std::move(*problem));
        }
        if (matched) break;
      }
      if (matched) break;
    }
  }
  return values;
}

std::vector<std::string> strip_plugin_flags(const PluginOptionMap& map, const std::vector<std::string>& args) {
  // Flag or letter -> whether some option of it is a bool, which takes no separate value.
  std::unordered_map<std::string, bool> flags;
  std::unordered_map<char, bool> shorts;
  for (const auto& [plugin, entry] : map) {
    for (const auto& opt : entry.second) {
      bool is_bool = opt.value_type == PluginValueType::Bool;
      auto [f, fresh] = flags.try_emplace(opt.flag, is_bool);
      if (!fresh) f->second = f->second || is_bool;
      if (opt.short_name) {
        auto [s, fresh_short] = shorts.try_emplace(*opt.short_name, is_bool);
        if (!fresh_short) s->second = s->second || is_bool;
      }
    }
  }
  std::vector<std::string> kept;
  kept.reserve(args.size());
  bool drop_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_next = i + 1 < args.size();
    if (i == 0) {  // the program name
      kept.push_back(arg);
      continue;
    }
    if (drop_next) {
      drop_next = false;
      continue;
    }
    if (auto f = flags.find(std::string(before_equals(arg))); f != flags.end()) {
      if (arg.find('=') == std::string::npos && !f->second) drop_next = has_next;
      continue;
    }
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      if (auto s = shorts.find(arg[1]); s != shorts.end()) {
        if (!s->second) drop_next = has_next;
        continue;
      }
    }
    kept.push_back(arg);
  }
  return kept;
}

void merge_plugin_cli_values(config::Config& config, PluginValues values) {
  if (values.empty()) return;
  toml::table& settings = *config.features.plugin_settings;
  for (const auto& [plugin, plugin_values] : values) {
    if (!settings.contains(plugin)) settings.insert(plugin, toml::table{});
    toml::table* table = settings[plugin].as_table();
    if (!table) {
      // The values themselves stay out of the log: they may be secrets from the environment.
      QLOG(Warn, kTarget, "plugin_settings entry for module is not a TOML table, skipping CLI merge",
           {log::Field{"module", plugin}});
      continue;
    }
    for (const auto& [name, value] : plugin_values) table->insert_or_assign(name, value);
  }
  config.features.plugin_cli_values.clear();
  for (auto& [plugin, plugin_values] : values) {
    util::TomlTable held;
    *held = std::move(plugin_values);
    config.features.plugin_cli_values.emplace(plugin, std::move(held));
  }
}

namespace {

// The dotted path of the first key or text below `node` that is not valid UTF-8.
std::optional<std::string> first_unreadable(const toml::node& node, const std::string& path) {
  if (auto text = node.as_string()) return util::is_valid_utf8(text->get()) ? std::nullopt : std::optional(path);
  if (auto table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      std::string below = path.empty() ? std::string(key.str()) : fmt::format("{}.{}", path, key.str());
      if (!util::is_valid_utf8(key.str())) return below;
      if (auto found = first_unreadable(value, below)) return found;
    }
  } else if (auto array = node.as_array()) {
    for (std::size_t i = 0; i < array->size(); ++i)
      if (auto found = first_unreadable(*array->get(i), fmt::format("{}[{}]", path, i))) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_unreadable_plugin_settings(const toml::table& settings) {
  auto found = first_unreadable(settings, "");
  if (!found) return std::nullopt;
  return fmt::format("plugin setting '{}' holds text that is not valid UTF-8", util::escape_controls(*found));
}

}  // namespace quorvel::pipeline
