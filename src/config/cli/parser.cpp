/*
 * Parses an argument vector against a CommandDef tree and renders usage, version and error text.
 * parse checks the UTF-8, then a LevelParser walks one command level and records flags, options
 * and positionals into ArgMatches. When it reaches a subcommand name, it finishes its own level
 * and hands the rest of argv to a child parser, whose matches are nested in the parent's. Help and
 * version requests travel as ParseError with the DisplayHelp or DisplayVersion kind, so callers
 * print them as they print errors.
 */
#include "config/cli/parser.h"

#include "edit_distance/edit_distance.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvel::config::cli {

// The match is exact on the name, and hidden subcommands are found too.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const auto& sub : subcommands)
    if (sub.name == wanted) return &sub;
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const auto& arg : args)
    if (arg.id == id) return &arg;
  return nullptr;
}

// There are three states: nullopt when this command never declared the id, otherwise whether it
// occurred at least once.
std::optional<bool> ArgMatches::flag(const std::string& id) const {
  if (!known.count(id)) return std::nullopt;
  return occurrences.count(id) > 0;
}

std::size_t ArgMatches::count(const std::string& id) const {
  auto it = occurrences.find(id);
  return it == occurrences.end() ? 0 : it->second;
}

// Returns only the first value and drops the rest. It returns nullopt when the id is absent or its
// list is empty.
std::optional<std::string> ArgMatches::take_one(const std::string& id) {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  std::string v = std::move(it->second.front());
  values.erase(it);
  return v;
}

std::vector<std::string> ArgMatches::take_all(const std::string& id) {
  auto it = values.find(id);
  if (it == values.end()) return {};
  std::vector<std::string> v = std::move(it->second);
  values.erase(it);
  return v;
}

// Names an argument the way usage and errors show it: a required positional as "<NAME>", an
// optional one as "[NAME]", a list as "[NAME]...". An option is shown by its long name when it has
// one, else by its short letter, with "<VALUE>" or "[=<VALUE>]" after it when it takes a value.
std::string display_arg(const ArgDef& arg) {
  switch (arg.kind) {
    case ArgKind::Positional:
      return arg.required ? fmt::format("<{}>", arg.shown_value_name()) : fmt::format("[{}]", arg.shown_value_name());
    case ArgKind::PositionalList: return fmt::format("[{}]...", arg.shown_value_name());
    default: break;
  }
  std::string name = arg.long_name.empty() ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
  if (arg.kind == ArgKind::Value) return fmt::format("{} <{}>", name, arg.shown_value_name());
  if (arg.kind == ArgKind::OptionalValue) return fmt::format("{}[=<{}>]", name, arg.shown_value_name());
  return name;
}

namespace {

// Stops at the first name that matches no subcommand, unlike render_help, which skips that name
// and goes on.
const CommandDef& command_at(const CommandDef& root, const std::vector<std::string>& path) {
  const CommandDef* cmd = &root;
  for (const auto& name : path) {
    const CommandDef* sub = cmd->find_subcommand(name);
    if (!sub) break;
    cmd = sub;
  }
  return *cmd;
}

/// Parses the arguments of one command level, starting at `pos`.
class LevelParser {
 public:
  // Every declared id is marked known, so flag() can tell an absent flag from an undeclared one.
  LevelParser(const CommandDef& root, std::vector<std::string> path, const CommandDef& cmd,
              const std::vector<std::string>& argv)
      : root_(root), path_(std::move(path)), cmd_(cmd), argv_(argv) {
    for (const auto& arg : cmd_.args) matches_.known.insert(arg.id);
  }

  // Each argument is checked in this order: "--" switches to positional-only mode, then long
  // options, then short clusters. A lone "-" is treated as a bare word.
  Result<ArgMatches, ParseError> run(std::size_t pos) {
    while (pos < argv_.size()) {
      const std::string& a = argv_[pos];
      if (!only_positionals_ && a == "--") {
        only_positionals_ = true;
        ++pos;
        continue;
      }
      if (!only_positionals_ && a.size() > 2 && a.compare(0, 2, "--") == 0) {
        if (auto err = long_option(pos)) return fail(std::move(*err));
        continue;
      }
      if (!only_positionals_ && a.size() > 1 && a[0] == '-') {
        if (auto err = short_cluster(pos)) return fail(std::move(*err));
        continue;
      }
      // The first bare word at a level that has subcommands ends this level. After "--", words are
      // always positionals.
      if (!cmd_.subcommands.empty() && !only_positionals_) return subcommand(pos);
      if (auto err = positional(a)) return fail(std::move(*err));
      ++pos;
    }
    // finish runs here only when argv ends at this level. A subcommand runs it itself before
    // starting the child.
    if (auto err = finish()) return fail(std::move(*err));
    return std::move(matches_);
  }

 private:
  ParseError error(ErrorKind kind, std::string_view message) const { return make_error(kind, root_, path_, message); }

  bool is_help_name(std::string_view a) const { return a == "--help" || a == "-h"; }

  // This method advances pos itself, including past a separate value. "--tb=short" is split at the
  // first '=' into body "tb" and attached "short".
  std::optional<ParseError> long_option(std::size_t& pos) {
    const std::string& a = argv_[pos];
    std::string_view body = std::string_view(a).substr(2);
    std::optional<std::string_view> attached;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "help" && !attached) return help(true);
    if (body == "version" && !cmd_.version.empty() && !attached)
      return ParseError{ErrorKind::DisplayVersion, render_version(root_)};
    const ArgDef* arg = nullptr;
    for (const auto& candidate : cmd_.args)
      if (!candidate.positional() && !candidate.long_name.empty() && candidate.long_name == body) arg = &candidate;
    if (!arg) {
      ++pos;
      return error(ErrorKind::UnknownArgument,
                   fmt::format("unexpected argument '{}' found{}", a, suggestion(body, long_names(), "--")));
    }
    ++pos;
    switch (arg->kind) {
      case ArgKind::Flag:
      case ArgKind::Count:
        if (attached)
          return error(
              ErrorKind::TooManyValues,
              fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, display_arg(*arg)));
        return record(*arg, std::nullopt);
      // An OptionalValue never takes the next argument. Without "=", it records the arg's
      // missing_value.
      case ArgKind::OptionalValue: return record(*arg, attached ? std::string(*attached) : arg->missing_value);
      case ArgKind::Value:
        if (attached) return record(*arg, std::string(*attached));
        // A Value option takes the next argument even when that argument starts with a dash.
        if (pos < argv_.size()) return record(*arg, argv_[pos++]);
        return missing_value(*arg);
      default: return std::nullopt;
    }
  }

  // Letters are read left to right. Flags and counts keep going, while the first letter that takes
  // a value uses the rest of the argument or the next one. For example, "-kfoo" or "-k=foo" gives
  // k the value "foo", and "-qk x" records q, then gives k the value "x".
  std::optional<ParseError> short_cluster(std::size_t& pos) {
    const std::string& a = argv_[pos];
    ++pos;
    for (std::size_t i = 1; i < a.size(); ++i) {
      char c = a[i];
      // 'h' shows the short help even when earlier letters in the cluster were already recorded.
      if (c == 'h') return help(false);
      if (c == 'V' && !cmd_.version.empty()) return ParseError{ErrorKind::DisplayVersion, render_version(root_)};
      const ArgDef* arg = nullptr;
      for (const auto& candidate : cmd_.args)
        if (!candidate.positional() && candidate.short_name == c) arg = &candidate;
      if (!arg) {
        // Name the whole argument when it does not start with a known letter, as typed.
        std::string shown = i == 1 ? a : fmt::format("-{}", c);
        return error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown));
      }
      if (arg->kind == ArgKind::Flag || arg->kind == ArgKind::Count) {
        if (auto err = record(*arg, std::nullopt)) return err;
        continue;
      }
      std::string_view rest = std::string_view(a).substr(i + 1);
      if (arg->kind == ArgKind::OptionalValue) {
        if (!rest.empty() && rest.front() == '=') return record(*arg, std::string(rest.substr(1)));
        // After an OptionalValue letter, only "=value" may follow; any other trailing text rejects
        // the whole argument.
        if (!rest.empty()) return error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", a));
        return record(*arg, arg->missing_value);
      }
      if (!rest.empty()) {
        if (rest.front() == '=') rest.remove_prefix(1);
        return record(*arg, std::string(rest));
      }
      if (pos < argv_.size()) return record(*arg, argv_[pos++]);
      return missing_value(*arg);
    }
    return std::nullopt;
  }

  // The parent's environment values and required checks run before the child starts, so a parent
  // error wins over anything later in argv. The child reads argv to its end.
  Result<ArgMatches, ParseError> subcommand(std::size_t pos) {
    const std::string& name = argv_[pos];
    if (const CommandDef* sub = cmd_.find_subcommand(name)) {
      if (auto err = finish()) return fail(std::move(*err));
      std::vector<std::string> sub_path = path_;
      sub_path.push_back(sub->name);
      LevelParser child(root_, sub_path, *sub, argv_);
      auto sub_matches = child.run(pos + 1);
      if (!sub_matches) return fail(std::move(sub_matches).error());
      matches_.subcommand_name = sub->name;
      matches_.subcommand = std::make_shared<ArgMatches>(std::move(sub_matches).value());
      return std::move(matches_);
    }
    // find_subcommand is tried first, so a real subcommand with this name takes precedence over
    // the built-in help.
    if (name == kHelpSubcommand) {
      // help [COMMAND]...: the help of the named command, or of this one.
      std::vector<std::string> target = path_;
      const CommandDef* cmd = &cmd_;
      // Each remaining argument must name a nested subcommand: "help run x" fails on x unless run
      // has a subcommand x.
      for (std::size_t i = pos + 1; i < argv_.size(); ++i) {
        const CommandDef* sub = cmd->find_subcommand(argv_[i]);
        if (!sub)
          return fail(error(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", argv_[i])));
        target.push_back(sub->name);
        cmd = sub;
      }
      return fail(ParseError{ErrorKind::DisplayHelp, render_help(root_, target, true)});
    }
    return fail(error(ErrorKind::InvalidSubcommand,
                      fmt::format("unrecognized subcommand '{}'{}", name, suggestion(name, subcommand_names()))));
  }

  /// " (did you mean 'NAME'?)" for the candidate closest to `typed` (NAME shown after `prefix`),
  /// or nothing when none is close.
  static std::string suggestion(std::string_view typed, const std::vector<std::string>& candidates,
                                std::string_view prefix = {}) {
    auto close = edit_distance::closest_match(typed, candidates, 2);
    return close ? fmt::format(" (did you mean '{}{}'?)", prefix, *close) : std::string();
  }

  /// The visible subcommands' names, as a user may type them.
  std::vector<std::string> subcommand_names() const {
    std::vector<std::string> names;
    for (const auto& sub : cmd_.subcommands)
      if (!sub.hidden) names.push_back(sub.name);
    return names;
  }

  /// The long options' names without the leading "--"; the suggestion shows them with it.
  std::vector<std::string> long_names() const {
    std::vector<std::string> names;
    for (const auto& arg : cmd_.args)
      if (!arg.positional() && !arg.long_name.empty()) names.push_back(arg.long_name);
    return names;
  }

  // Single positionals fill their slots in declaration order, and the first PositionalList reached
  // takes this value and every later one. With NAME and then a list, the first bare word fills
  // NAME and the rest go to the list. A list declared first would take every value.
  std::optional<ParseError> positional(const std::string& value) {
    std::size_t slot = 0;
    for (const auto& arg : cmd_.args) {
      if (!arg.positional()) continue;
      if (arg.kind == ArgKind::PositionalList) return record(arg, value);
      if (slot == positionals_filled_) {
        ++positionals_filled_;
        return record(arg, value);
      }
      ++slot;
    }
    // Reached when there are more bare words than slots and no list to take them.
    return error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", value));
  }

  std::optional<ParseError> help(bool long_form) const {
    return ParseError{ErrorKind::DisplayHelp, render_help(root_, path_, long_form)};
  }

  std::optional<ParseError> missing_value(const ArgDef& arg) const {
    return error(ErrorKind::NoValue,
                 fmt::format("a value is required for '{}' but none was supplied", display_arg(arg)));
  }

  /// A value from the environment variable of `arg`: refused by the variable's name, the value
  /// itself not shown (it may be a secret).
  std::optional<ParseError> check_env_value(const ArgDef& arg, const std::string& value) const {
    if (arg.validate) {
      if (auto reason = arg.validate(value))
        return error(ErrorKind::ValueValidation,
                     fmt::format("invalid value in the environment variable {} for '{}': {}", arg.env_name,
                                 display_arg(arg), *reason));
    }
    return check_value(arg, value);
  }

  // Possible values must match exactly and case-sensitively; "Html" fails against "html". The
  // error lists every possible value in declared order.
  std::optional<ParseError> check_value(const ArgDef& arg, const std::string& value) const {
    if (!arg.possible_values.empty()) {
      bool found = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                               [&](const PossibleValue& p) { return p.name == value; });
      if (!found) {
        std::string names;
        for (const auto& p : arg.possible_values) {
          if (!names.empty()) names += ", ";
          names += p.name;
        }
        return error(ErrorKind::InvalidValue, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                                          display_arg(arg), names));
      }
    }
    if (arg.validate) {
      if (auto reason = arg.validate(value))
        return error(ErrorKind::ValueValidation,
                     fmt::format("invalid value '{}' for '{}': {}", value, display_arg(arg), *reason));
    }
    return std::nullopt;
  }

  // The occurrence is counted first, and only Count and PositionalList args may repeat. Conflicts
  // are checked on the first occurrence only, against every other arg already seen, in either
  // declared direction. The value is checked after counting, and any error stops the parse.
  std::optional<ParseError> record(const ArgDef& arg, std::optional<std::string> value) {
    std::size_t& seen = matches_.occurrences[arg.id];
    if (seen > 0 && arg.kind != ArgKind::Count && arg.kind != ArgKind::PositionalList)
      return error(ErrorKind::UnexpectedMultipleUsage,
                   fmt::format("the argument '{}' cannot be used multiple times", display_arg(arg)));
    ++seen;
    if (seen == 1) {
      // Conflicts hold in both directions, whichever option came first.
      for (const auto& other : cmd_.args) {
        // The count check comes first, so the indexing after it never inserts an entry.
        if (other.id == arg.id || !matches_.occurrences.count(other.id) || matches_.occurrences[other.id] == 0)
          continue;
        bool clash = std::count(arg.conflicts.begin(), arg.conflicts.end(), other.id) > 0 ||
                     std::count(other.conflicts.begin(), other.conflicts.end(), arg.id) > 0;
        if (clash)
          return error(ErrorKind::ArgumentConflict,
                       fmt::format("the argument '{}' cannot be used with '{}'", display_arg(arg), display_arg(other)));
      }
    }
    if (value) {
      if (auto err = check_value(arg, *value)) return err;
      matches_.values[arg.id].push_back(std::move(*value));
    }
    return std::nullopt;
  }

  // Runs once per level, either when its arguments end or before a child subcommand starts.
  std::optional<ParseError> finish() {
    // Values from the environment count only for options absent from the command line.
    for (const auto& arg : cmd_.args) {
      if (!arg.env_value || matches_.occurrences.count(arg.id)) continue;
      // An environment value counts as one occurrence and is stored as if it had been typed.
      if (arg.takes_value()) {
        if (auto err = check_env_value(arg, *arg.env_value)) return err;
        matches_.occurrences[arg.id] = 1;
        matches_.values[arg.id].push_back(*arg.env_value);
      } else {
        // A flag's environment value is read case-insensitively: "OFF", "No" or "0" leave the flag
        // unset, while "yes" or "2" set it.
        std::string v;
        for (char c : *arg.env_value) v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        bool falsy = v.empty() || v == "n" || v == "no" || v == "f" || v == "false" || v == "off" || v == "0";
        if (!falsy) matches_.occurrences[arg.id] = 1;
      }
    }
    std::vector<std::string> missing;
    // Required checks come after the environment pass, so an environment variable can satisfy a
    // required argument.
    for (const auto& arg : cmd_.args)
      if (arg.required && !matches_.occurrences.count(arg.id)) missing.push_back(display_arg(arg));
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += fmt::format("\n  {}", m);
      return error(ErrorKind::MissingRequiredArgument,
                   fmt::format("the following required arguments were not provided:{}", list));
    }
    // Flags that were not given are recorded as known-but-absent; drop zero counts.
    for (auto it = matches_.occurrences.begin(); it != matches_.occurrences.end();)
      it = it->second == 0 ? matches_.occurrences.erase(it) : std::next(it);
    return std::nullopt;
  }

  // root_ is used for usage and version text at every level. argv_ is shared by reference with
  // child parsers and must outlive them.
  const CommandDef& root_;
  std::vector<std::string> path_;
  const CommandDef& cmd_;
  const std::vector<std::string>& argv_;
  ArgMatches matches_;
  bool only_positionals_ = false;
  // Counts the single-positional slots filled so far; list values are not counted.
  std::size_t positionals_filled_ = 0;
};

}  // namespace

// argv[0] is the program name and is neither checked nor parsed. An empty argv parses as no
// arguments.
Result<ArgMatches, ParseError> parse(const CommandDef& root, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (!util::is_valid_utf8(argv[i]))
      return fail(make_error(ErrorKind::InvalidUtf8, root, {}, "invalid UTF-8 was detected in one or more arguments"));
  LevelParser top(root, {}, root, argv);
  return top.run(argv.empty() ? 0 : 1);
}

// Each error carries the usage line of the command at path, so an error in a subcommand shows that
// subcommand's usage.
ParseError make_error(ErrorKind kind, const CommandDef& root, const std::vector<std::string>& path,
                      std::string_view message) {
  std::string text =
      fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.", message, render_usage(root, path));
  return ParseError{kind, std::move(text)};
}

// Root "prog" with path {"run"}, where run has an option and a required positional NAME, gives
// "prog run [OPTIONS] <NAME>". Path names are appended as given, even past a point where
// command_at stopped.
std::string render_usage(const CommandDef& root, const std::vector<std::string>& path) {
  const CommandDef& cmd = command_at(root, path);
  std::string usage = root.name;
  for (const auto& name : path) usage += " " + name;
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return !a.positional(); });
  // Every command has -h/--help; the [OPTIONS] placeholder is shown when it has more.
  if (has_options || !cmd.version.empty()) usage += " [OPTIONS]";
  for (const auto& arg : cmd.args)
    if (arg.positional()) usage += " " + display_arg(arg);
  if (!cmd.subcommands.empty()) usage += " [COMMAND]";
  return usage;
}

// Always prints the root's name and version, even when asked from a subcommand, and ends with a
// newline.
std::string render_version(const CommandDef& root) { return fmt::format("{} {}\n", root.name, root.version); }

}  // namespace quorvel::config::cli
