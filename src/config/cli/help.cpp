// Help layout: about, usage, then sections (commands, arguments, options without a heading,
// then one section per heading in the order its first option was added), then after-help.

#include <fmt/format.h>

#include <algorithm>

#include "config/cli/parser.h"

namespace quorvel::config::cli {
namespace {

// One printed line of a section: the left column (option names, positional or command name), its
// help text, and the lines printed under it.
struct Row {
  std::string left;
  std::string help;
  std::vector<std::string> extra;  // further lines shown under the help (long form only)
};

struct Section {
  std::string title;
  std::vector<Row> rows;
};

// An option with no short letter gets two spaces in place of "-x, ", so long names line up: short
// 'v' with long "verbose" gives "-v, --verbose", while long "color" alone gives "    --color".
std::string option_left(const ArgDef& arg) {
  std::string left = arg.short_name ? fmt::format("-{}", arg.short_name) : std::string("  ");
  if (!arg.long_name.empty()) {
    left += arg.short_name ? ", " : "  ";
    left += fmt::format("--{}", arg.long_name);
  }
  if (arg.kind == ArgKind::Value) left += fmt::format(" <{}>", arg.shown_value_name());
  if (arg.kind == ArgKind::OptionalValue) left += fmt::format("[=<{}>]", arg.shown_value_name());
  return left;
}

// The long form lists possible values one per line only when at least one of them has help text.
// Otherwise the names are joined into the help, for example " [possible values: a, b]".
Row arg_row(const ArgDef& arg, bool long_form) {
  Row row{arg.positional() ? display_arg(arg) : option_left(arg), arg.help, {}};
  // Only the variable's name is shown, followed by "=" and no value.
  if (!arg.env_name.empty()) row.help += fmt::format(" [env: {}=]", arg.env_name);
  if (arg.possible_values.empty()) return row;
  bool described = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                               [](const PossibleValue& p) { return !p.help.empty(); });
  if (long_form && described) {
    row.extra.push_back("");
    row.extra.push_back("Possible values:");
    for (const auto& p : arg.possible_values)
      row.extra.push_back(p.help.empty() ? fmt::format("- {}", p.name) : fmt::format("- {}: {}", p.name, p.help));
  } else {
    std::string names;
    for (const auto& p : arg.possible_values) names += (names.empty() ? "" : ", ") + p.name;
    row.help += fmt::format(" [possible values: {}]", names);
  }
  return row;
}

}  // namespace

// A path name that matches no subcommand is skipped, and the names after it are looked up from the
// last command that matched.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, bool long_form) {
  const CommandDef* cmd = &root;
  for (const auto& name : path)
    if (const CommandDef* sub = cmd->find_subcommand(name)) cmd = sub;

  std::vector<Section> sections;
  if (!cmd->subcommands.empty()) {
    Section commands{"Commands", {}};
    for (const auto& sub : cmd->subcommands)
      if (!sub.hidden) commands.rows.push_back({sub.name, sub.about, {}});
    // The built-in help subcommand is always listed last, after the visible subcommands, and is
    // never hidden.
    commands.rows.push_back({std::string(kHelpSubcommand), std::string(kHelpSubcommandAbout), {}});
    sections.push_back(std::move(commands));
  }
  Section arguments{"Arguments", {}};
  for (const auto& arg : cmd->args)
    if (arg.positional()) arguments.rows.push_back(arg_row(arg, long_form));
  if (!arguments.rows.empty()) sections.push_back(std::move(arguments));

  Section options{"Options", {}};
  std::vector<Section> headed;
  for (const auto& arg : cmd->args) {
    if (arg.positional()) continue;
    if (arg.heading.empty()) {
      options.rows.push_back(arg_row(arg, long_form));
      continue;
    }
    // A linear search keeps the headed sections in the order their first option appeared.
    auto it = std::find_if(headed.begin(), headed.end(), [&](const Section& s) { return s.title == arg.heading; });
    if (it == headed.end()) {
      headed.push_back({arg.heading, {}});
      it = std::prev(headed.end());
    }
    it->rows.push_back(arg_row(arg, long_form));
  }
  // -h/--help always goes in the untitled Options section, and its text points to the other form
  // of help.
  options.rows.push_back(
      {"-h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')", {}});
  if (!cmd->version.empty()) options.rows.push_back({"-V, --version", "Print version", {}});
  sections.push_back(std::move(options));
  for (auto& s : headed) sections.push_back(std::move(s));

  // Commands align among themselves; arguments and options share one column.
  std::size_t width = 0, command_width = 0;
  for (const auto& s : sections)
    for (const auto& r : s.rows) {
      std::size_t& w = s.title == "Commands" ? command_width : width;
      w = std::max(w, r.left.size());
    }

  std::string out;
  if (!cmd->about.empty()) out += cmd->about + "\n\n";
  out += fmt::format("Usage: {}\n", render_usage(root, path));
  for (const auto& s : sections) {
    std::size_t w = s.title == "Commands" ? command_width : width;
    out += fmt::format("\n{}:\n", s.title);
    for (const auto& r : s.rows) {
      // Indent two spaces, pad the left column to the section width, then two more spaces.
      // Trailing spaces are trimmed, which matters for rows with empty help.
      std::string line = fmt::format("  {:<{}}  {}", r.left, w, r.help);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      for (const auto& extra : r.extra) {
        // Extra lines start at column w + 4, under the help text. Empty extras stay as blank
        // lines.
        std::string e = extra.empty() ? std::string() : fmt::format("{:<{}}{}", "", w + 4, extra);
        out += e + "\n";
      }
    }
  }
  if (!cmd->after_help.empty()) out += "\n" + cmd->after_help + "\n";
  return out;
}

}  // namespace quorvel::config::cli
