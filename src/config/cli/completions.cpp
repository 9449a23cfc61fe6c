/*
 * Generates completion scripts for bash, elvish, fish, PowerShell and zsh from a CommandDef tree.
 * Every generator builds on options_of, which lists a command's non-positional arguments plus the
 * help option, and the version option when a version is set. Generators also use the possible
 * values and PATH value names of positionals. The subcommand names offered as candidates skip
 * hidden subcommands and add the help subcommand. Per-subcommand blocks are written for every
 * subcommand, hidden ones included.
 */
#include "config/cli/completions.h"

#include <fmt/format.h>

namespace quorvel::config::cli {

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "bash";
    case Shell::Elvish: return "elvish";
    case Shell::Fish: return "fish";
    case Shell::PowerShell: return "powershell";
    case Shell::Zsh: return "zsh";
  }
  // Fallback for a value outside the enumerators.
  return "bash";
}

// Matches only the exact names shell_name spells; anything else gives no value.
std::optional<Shell> shell_from_name(std::string_view name) {
  for (Shell s : kShells)
    if (shell_name(s) == name) return s;
  return std::nullopt;
}

namespace {

/// The options a command offers, with the parser's own help and version options.
struct Opt {
  // Zero means the option has no short form.
  char short_name = 0;
  std::string long_name;
  std::string help;
  ArgKind kind = ArgKind::Flag;
  std::vector<std::string> values;
  // Set when the value is named PATH or PATHS; generators then offer file names.
  bool path_value = false;
};

bool is_path_value(const ArgDef& a) { return a.value_name == "PATH" || a.value_name == "PATHS"; }

std::vector<Opt> options_of(const CommandDef& cmd) {
  std::vector<Opt> out;
  for (const auto& a : cmd.args) {
    // Positionals are handled separately by each generator.
    if (a.positional()) continue;
    Opt o{a.short_name, a.long_name, a.help, a.kind, {}, is_path_value(a)};
    for (const auto& p : a.possible_values) o.values.push_back(p.name);
    out.push_back(std::move(o));
  }
  // Every command gets -h/--help; -V/--version is added only when the command has a version.
  out.push_back({'h', "help", "Print help", ArgKind::Flag, {}, false});
  if (!cmd.version.empty()) out.push_back({'V', "version", "Print version", ArgKind::Flag, {}, false});
  return out;
}

std::vector<const CommandDef*> visible_subcommands(const CommandDef& tree) {
  std::vector<const CommandDef*> out;
  for (const auto& sub : tree.subcommands)
    if (!sub.hidden) out.push_back(&sub);
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? std::string(sep) : "") + words[i];
  return out;
}

/// Escapes text for a single-quoted string of a POSIX shell.
std::string sh_single(std::string_view text) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Escapes text for a single-quoted string in which a quote is doubled (PowerShell, elvish).
std::string doubled_single(std::string_view text) {
  std::string out = "'";
  // it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// With no newline, find gives npos and the whole text is kept.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// ---- bash ----

std::string bash_case(const CommandDef& cmd, std::string_view label) {
  std::vector<std::string> words;
  std::string value_cases;
  for (const auto& o : options_of(cmd)) {
    std::vector<std::string> names;
    if (o.short_name) names.push_back(fmt::format("-{}", o.short_name));
    if (!o.long_name.empty()) names.push_back("--" + o.long_name);
    for (const auto& n : names) words.push_back(n);
    // Only value-taking options get a case arm on the previous word, so the word after them
    // completes as their value.
    if (o.kind != ArgKind::Value) continue;
    // Listed values win over file names; a value with neither gets no candidates.
    std::string action =
        !o.values.empty() ? fmt::format("COMPREPLY=($(compgen -W {} -- \"${{cur}}\"))", sh_single(join(o.values, " ")))
        : o.path_value    ? std::string("COMPREPLY=($(compgen -f -- \"${cur}\"))")
                          : std::string("COMPREPLY=()");
    value_cases += fmt::format("                {})\n                    {}\n                    return 0\n"
                               "                    ;;\n",
                               join(names, "|"), action);
  }
  std::vector<std::string> positional_words;
  bool files = false;
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    for (const auto& p : a.possible_values) positional_words.push_back(p.name);
    // Files are also offered if any positional takes a PATH.
    files = files || is_path_value(a);
  }
  for (const auto* sub : visible_subcommands(cmd)) positional_words.push_back(sub->name);
  // The help subcommand is offered only where subcommands exist.
  if (!cmd.subcommands.empty()) positional_words.push_back(std::string(kHelpSubcommand));

  // The label is the case pattern. The top-level block uses an empty string, which cmd holds when
  // no bare word was seen.
  std::string out = fmt::format("        {})\n", label);
  out += fmt::format("            opts={}\n", sh_single(join(words, " ")));
  out += "            case \"${prev}\" in\n" + value_cases + "            esac\n";
  out += "            if [[ \"${cur}\" == -* ]]; then\n"
         "                COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n"
         "                return 0\n"
         "            fi\n";
  out +=
      fmt::format("            COMPREPLY=($(compgen -W {} -- \"${{cur}}\"))\n", sh_single(join(positional_words, " ")));
  if (files) out += "            COMPREPLY+=($(compgen -f -- \"${cur}\"))\n";
  out += "            return 0\n            ;;\n";
  return out;
}

std::string bash_script(const CommandDef& tree) {
  std::string fn = "_" + tree.name;
  std::vector<std::string> names;
  // All names, hidden included, so a typed hidden subcommand still selects its own block.
  for (const auto& sub : tree.subcommands) names.push_back(sub.name);
  std::string out = fmt::format("{}() {{\n", fn);
  out += "    local i cur prev cmd seen\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "    cmd=\"\"\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        seen=\"${COMP_WORDS[i]}\"\n"
         "        [[ \"${seen}\" == -* ]] && continue\n"
         "        case \"${seen}\" in\n";
  out += fmt::format("            {})\n                cmd=\"${{seen}}\"\n                ;;\n", join(names, "|"));
  // A first word that names no subcommand runs `run`.
  out += "            *)\n                cmd=\"run\"\n                ;;\n"
         "        esac\n"
         "        break\n"
         "    done\n"
         "    case \"${cmd}\" in\n";
  out += bash_case(tree, "\"\"");
  for (const auto& sub : tree.subcommands) out += bash_case(sub, sub.name);
  out += "    esac\n}\n\n";
  // -o bashdefault -o default fall back to the shell's default completion when the function leaves
  // COMPREPLY empty.
  out += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, tree.name);
  return out;
}

// ---- zsh ----

std::string zsh_desc(std::string_view text) {
  std::string out;
  for (char c : first_line(text)) {
    // Brackets, colons and backslashes are escaped because _arguments specs use them as
    // delimiters.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_quote(std::string_view text) { return sh_single(text); }

std::string zsh_value_action(const Opt& o) {
  // Choices are written as a parenthesised word list.
  if (!o.values.empty()) return fmt::format("({})", join(o.values, " "));
  if (o.path_value) return "_files";
  return "";
}

std::string zsh_arguments(const CommandDef& cmd, std::string_view indent) {
  std::vector<std::string> specs;
  for (const auto& o : options_of(cmd)) {
    std::vector<std::string> names;
    if (o.short_name) names.push_back(fmt::format("-{}", o.short_name));
    if (!o.long_name.empty()) names.push_back("--" + o.long_name);
    for (const auto& n : names) {
      std::string desc = zsh_desc(o.help);
      // A two-character name such as -v is the short form.
      bool is_short = n.size() == 2;
      switch (o.kind) {
        // A leading * lets a counted option repeat.
        case ArgKind::Count: specs.push_back(zsh_quote(fmt::format("*{}[{}]", n, desc))); break;
        case ArgKind::Value:
          // Short forms take the value with +, long forms with =; the value name is value when
          // there is no long name.
          specs.push_back(zsh_quote(fmt::format("{}{}[{}]:{}:{}", n, is_short ? "+" : "=", desc,
                                                o.long_name.empty() ? "value" : o.long_name, zsh_value_action(o))));
          break;
        case ArgKind::OptionalValue:
          // =- and the doubled colon mark the value as optional.
          specs.push_back(zsh_quote(fmt::format("{}=-[{}]::{}:{}", n, desc, o.long_name, zsh_value_action(o))));
          break;
        default: specs.push_back(zsh_quote(fmt::format("{}[{}]", n, desc)));
      }
    }
  }
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    std::vector<std::string> values;
    for (const auto& p : a.possible_values) values.push_back(p.name);
    std::string action = !values.empty() ? fmt::format("({})", join(values, " ")) : is_path_value(a) ? "_files" : "";
    std::string desc = zsh_desc(a.help);
    // A list positional uses *:: to take the remaining words; an optional single positional gets a
    // leading colon.
    if (a.kind == ArgKind::PositionalList) specs.push_back(zsh_quote(fmt::format("*::{}:{}", desc, action)));
    else specs.push_back(zsh_quote(fmt::format("{}:{}:{}", a.required ? "" : ":", desc, action)));
  }
  std::string out;
  for (const auto& s : specs) out += fmt::format(" \\\n{}{}", indent, s);
  return out;
}

std::string zsh_script(const CommandDef& tree) {
  std::string fn = "_" + tree.name;
  std::string out = fmt::format("#compdef {}\n\n{}() {{\n", tree.name, fn);
  out += "    local context curcontext=\"$curcontext\" state line\n    typeset -A opt_args\n";
  // Top-level options come first, then the subcommand name via the _commands helper, then the
  // remaining words go to the args state for per-subcommand specs.
  out += "    _arguments -s -C" + zsh_arguments(tree, "        ") +
         fmt::format(" \\\n        ':command:{}_commands' \\\n        '*::arg:->args'\n", fn);
  out += "    case $state in\n        args)\n            case $line[1] in\n";
  // Every subcommand, hidden ones too, gets its own _arguments block keyed on the first word.
  for (const auto& sub : tree.subcommands) {
    out += fmt::format("                {})\n                    _arguments -s", sub.name);
    out += zsh_arguments(sub, "                        ");
    out += "\n                    ;;\n";
  }
  out += "            esac\n            ;;\n    esac\n}\n\n";
  out += fmt::format("{}_commands() {{\n    local commands\n    commands=(\n", fn);
  for (const auto* sub : visible_subcommands(tree))
    out += fmt::format("        {}\n", zsh_quote(fmt::format("{}:{}", sub->name, zsh_desc(sub->about))));
  out += fmt::format("        {}\n", zsh_quote(fmt::format("{}:{}", kHelpSubcommand, zsh_desc(kHelpSubcommandAbout))));
  out += fmt::format("    )\n    _describe -t commands '{} commands' commands \"$@\"\n}}\n\n", tree.name);
  // Calls the function directly when it runs as an autoloaded completion function, and registers
  // it with compdef when the file is sourced.
  out += fmt::format("if [ \"$funcstack[1]\" = \"{0}\" ]; then\n    {0} \"$@\"\nelse\n    compdef {0} {1}\nfi\n", fn,
                     tree.name);
  return out;
}

// ---- fish ----

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : first_line(text)) {
    // Quotes and backslashes are escaped inside fish's single quotes.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish_lines(const CommandDef& cmd, const std::string& condition, std::string_view program) {
  std::string out;
  for (const auto& o : options_of(cmd)) {
    // Each line is guarded by the condition, which limits it to the top level or to one
    // subcommand.
    std::string line = fmt::format("complete -c {} -n {}", program, fish_quote(condition));
    if (o.short_name) line += fmt::format(" -s {}", o.short_name);
    if (!o.long_name.empty()) line += fmt::format(" -l {}", o.long_name);
    line += fmt::format(" -d {}", fish_quote(o.help));
    if (o.kind == ArgKind::Value) {
      // -r marks the value as required; listed values turn off file completion, and PATH values
      // force it.
      line += " -r";
      if (!o.values.empty()) line += fmt::format(" -f -a {}", fish_quote(join(o.values, " ")));
      else if (o.path_value) line += " -F";
    }
    out += line + "\n";
  }
  for (const auto& a : cmd.args) {
    // Positionals without listed values add no line.
    if (!a.positional() || a.possible_values.empty()) continue;
    std::vector<std::string> values;
    for (const auto& p : a.possible_values) values.push_back(p.name);
    out +=
        fmt::format("complete -c {} -n {} -f -a {}\n", program, fish_quote(condition), fish_quote(join(values, " ")));
  }
  return out;
}

std::string fish_script(const CommandDef& tree) {
  // Top-level options apply only before a subcommand has been typed.
  std::string out = fish_lines(tree, "__fish_use_subcommand", tree.name);
  for (const auto* sub : visible_subcommands(tree))
    out += fmt::format("complete -c {} -n '__fish_use_subcommand' -f -a {} -d {}\n", tree.name, sub->name,
                       fish_quote(sub->about));
  out += fmt::format("complete -c {} -n '__fish_use_subcommand' -f -a {} -d {}\n", tree.name, kHelpSubcommand,
                     fish_quote(kHelpSubcommandAbout));
  // Each subcommand's lines apply once its name appears on the command line.
  for (const auto& sub : tree.subcommands)
    out += fish_lines(sub, fmt::format("__fish_seen_subcommand_from {}", sub.name), tree.name);
  return out;
}

// ---- elvish ----

std::string elvish_candidates(const CommandDef& cmd, std::string_view indent) {
  std::string out;
  for (const auto& o : options_of(cmd)) {
    // Option help is cut to its first line; value and subcommand descriptions are not.
    if (o.short_name) out += fmt::format("{}cand -{} {}\n", indent, o.short_name, doubled_single(first_line(o.help)));
    if (!o.long_name.empty())
      out += fmt::format("{}cand --{} {}\n", indent, o.long_name, doubled_single(first_line(o.help)));
  }
  for (const auto& a : cmd.args)
    for (const auto& p : a.possible_values)
      if (a.positional()) out += fmt::format("{}cand {} {}\n", indent, p.name, doubled_single(p.help));
  if (!cmd.subcommands.empty()) {
    for (const auto* sub : visible_subcommands(cmd))
      out += fmt::format("{}cand {} {}\n", indent, sub->name, doubled_single(sub->about));
    out += fmt::format("{}cand {} {}\n", indent, kHelpSubcommand, doubled_single(kHelpSubcommandAbout));
  }
  return out;
}

std::string elvish_script(const CommandDef& tree) {
  std::string out = "use builtin;\nuse str;\n\n";
  out += fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", tree.name);
  out += "    fn cand {|text desc|\n"
         "        edit:complex-candidate $text &display=$text' '$desc\n"
         "    }\n";
  out += fmt::format("    var command = '{}'\n", tree.name);
  // The key is the program name joined by ';' with the first word not starting with '-': quorvel
  // run -v gives quorvel;run.
  out += "    for word $words[1..-1] {\n"
         "        if (str:has-prefix $word '-') {\n"
         "            continue\n"
         "        }\n"
         "        set command = $command';'$word\n"
         "        break\n"
         "    }\n";
  out += "    var completions = [\n";
  out += fmt::format("        &'{}'= {{\n", tree.name) + elvish_candidates(tree, "            ") + "        }\n";
  for (const auto& sub : tree.subcommands)
    out += fmt::format("        &'{};{}'= {{\n", tree.name, sub.name) + elvish_candidates(sub, "            ") +
           "        }\n";
  out += "    ]\n";
  // Unlike the bash script, a first word that is no subcommand finds no entry here, so nothing is
  // completed.
  out += "    if (has-key $completions $command) {\n"
         "        $completions[$command]\n"
         "    }\n"
         "}\n";
  return out;
}

// ---- PowerShell ----

std::string powershell_results(const CommandDef& cmd, std::string_view indent) {
  std::string out;
  // Completion text and list text are the same word; the tooltip is the first line of help.
  auto result = [&](const std::string& text, std::string_view kind, std::string_view help) {
    out += fmt::format("{}[CompletionResult]::new({}, {}, [CompletionResultType]::{}, {})\n", indent,
                       doubled_single(text), doubled_single(text), kind, doubled_single(first_line(help)));
  };
  for (const auto& o : options_of(cmd)) {
    if (o.short_name) result(fmt::format("-{}", o.short_name), "ParameterName", o.help);
    if (!o.long_name.empty()) result("--" + o.long_name, "ParameterName", o.help);
  }
  for (const auto& a : cmd.args)
    if (a.positional())
      for (const auto& p : a.possible_values) result(p.name, "ParameterValue", p.help.empty() ? p.name : p.help);
  if (!cmd.subcommands.empty()) {
    for (const auto* sub : visible_subcommands(cmd)) result(sub->name, "ParameterValue", sub->about);
    result(std::string(kHelpSubcommand), "ParameterValue", kHelpSubcommandAbout);
  }
  return out;
}

std::string powershell_script(const CommandDef& tree) {
  std::string out =
      "using namespace System.Management.Automation\nusing namespace System.Management.Automation.Language\n\n";
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", doubled_single(tree.name));
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
         "    $commandElements = $commandAst.CommandElements\n"
         "    $command = @(\n";
  // The program name starts the key. The loop below appends, joined with ';', the first bare word
  // that neither starts with '-' nor equals the word being completed.
  out += fmt::format("        {}\n", doubled_single(tree.name));
  // Only the first bare word can name a subcommand.
  out += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n"
         "            $element = $commandElements[$i]\n"
         "            if ($element -isnot [StringConstantExpressionAst] -or\n"
         "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
         "                $element.Value.StartsWith('-') -or\n"
         "                $element.Value -eq $wordToComplete) {\n"
         "                continue\n"
         "            }\n"
         "            $element.Value\n"
         "            break\n"
         "        }) -join ';'\n\n"
         "    $completions = @(switch ($command) {\n";
  // Each switch arm matches one key and breaks, so only its results are kept.
  out += fmt::format("        {} {{\n", doubled_single(tree.name)) + powershell_results(tree, "            ") +
         "            break\n        }\n";
  for (const auto& sub : tree.subcommands)
    out += fmt::format("        {} {{\n", doubled_single(tree.name + ";" + sub.name)) +
           powershell_results(sub, "            ") + "            break\n        }\n";
  // Results are filtered to those starting with the typed word, then sorted by list text.
  out += "    })\n\n"
         "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
         "        Sort-Object -Property ListItemText\n"
         "}\n";
  return out;
}

}  // namespace

// Dispatches to the generator for the shell; an out-of-range value yields an empty script.
std::string completion_script(const CommandDef& tree, Shell shell) {
  switch (shell) {
    case Shell::Bash: return bash_script(tree);
    case Shell::Elvish: return elvish_script(tree);
    case Shell::Fish: return fish_script(tree);
    case Shell::PowerShell: return powershell_script(tree);
    case Shell::Zsh: return zsh_script(tree);
  }
  return {};
}

}  // namespace quorvel::config::cli
