/*
 * Defines the quorvel command line as a CommandDef tree and reads parse results into Command and
 * QuorvelCli. When the subcommand is left out, it parses again with run inserted. After resolving,
 * the positionals of run and debug are split into deduplicated paths and node ids. A set of show
 * overloads renders every argument record as Rust-style debug text.
 */
#include "config/cli/command.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "config/cli/completions.h"
#include "util/escape.h"
#include "util/glob_chars.h"

#ifndef QUORVEL_VERSION
// Fallback when the build does not define a version.
#define QUORVEL_VERSION "0.0.0"
#endif
#ifndef QUORVEL_CXX_COMPILER
// This fallback splits into an id and a version that both read unknown.
#define QUORVEL_CXX_COMPILER "unknown unknown"
#endif

namespace quorvel::config::cli {

// Splits the compiler string at its first space and maps the GNU and Clang ids to driver names:
// "GNU 12.2.0" gives {"g++", "12.2.0"}. With no space the version is unknown.
std::pair<std::string, std::string> build_toolchain() {
  std::string_view text = QUORVEL_CXX_COMPILER;
  auto space = text.find(' ');
  std::string id(text.substr(0, space));
  std::string version(space == std::string_view::npos ? "unknown" : text.substr(space + 1));
  if (id == "GNU") id = "g++";
  else if (id == "Clang") id = "clang++";
  return {id, version};
}

// The order of these appends is the order of tree.subcommands, which the completion generators
// iterate.
void Command::augment_subcommands(CommandDef& top) {
  CommandDef run;
  run.name = "run";
  RunArgs::augment_args(run);
  run.about = "Run tests (default when no subcommand is given)";
  top.subcommands.push_back(std::move(run));

  CommandDef debug;
  debug.name = "debug";
  DebugArgs::augment_args(debug);
  debug.about = "Interactive debugger session";
  top.subcommands.push_back(std::move(debug));

  CommandDef query;
  query.name = "query";
  QueryArgs::augment_args(query);
  query.about = "Query tests, fixtures, marks, or plugins";
  top.subcommands.push_back(std::move(query));

  CommandDef inspect;
  inspect.name = "inspect";
  InspectArgs::augment_args(inspect);
  inspect.about = "Interactive TUI for test suite introspection";
  top.subcommands.push_back(std::move(inspect));

  CommandDef env;
  env.name = "env";
  // The about text names the compiler driver, e.g. g++.
  env.about = fmt::format("Print environment information (version, Python, {}, OS)", build_toolchain().first);
  top.subcommands.push_back(std::move(env));

  CommandDef completions;
  completions.name = "completions";
  ArgDef shell;
  shell.id = "shell";
  shell.kind = ArgKind::Positional;
  shell.required = true;
  shell.value_name = "SHELL";
  shell.help = "Shell to generate completions for";
  // Each possible shell value has empty help.
  for (auto s : kShells) shell.possible_values.push_back({std::string(shell_name(s)), ""});
  completions.args.push_back(std::move(shell));
  completions.about = "Generate shell completions";
  // Hidden subcommands still parse; the completion generators leave them out of the subcommand
  // names they offer.
  completions.hidden = true;
  top.subcommands.push_back(std::move(completions));

  CommandDef fixtures;
  fixtures.name = "fixtures";
  FixturesArgs::augment_args(fixtures);
  fixtures.about = "List registered fixtures (deprecated \u2014 use `quorvel query fixtures`)";
  fixtures.hidden = true;
  top.subcommands.push_back(std::move(fixtures));
}

// Dispatches on the recorded subcommand name. The wrap lambda turns each argument type's result
// into a Command or passes its error through.
Result<Command, ParseError> Command::from_arg_matches_mut(ArgMatches& m) {
  if (m.subcommand_name.empty() || !m.subcommand)
    return fail(ParseError{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"});
  ArgMatches& sub = *m.subcommand;
  const std::string& name = m.subcommand_name;
  auto wrap = [](auto result) -> Result<Command, ParseError> {
    if (!result) return fail(std::move(result).error());
    return Command{std::move(result).value()};
  };
  if (name == "run") return wrap(RunArgs::from_arg_matches_mut(sub));
  if (name == "debug") return wrap(DebugArgs::from_arg_matches_mut(sub));
  if (name == "query") return wrap(QueryArgs::from_arg_matches_mut(sub));
  if (name == "inspect") return wrap(InspectArgs::from_arg_matches_mut(sub));
  // env takes no arguments of its own.
  if (name == "env") return Command{Env{}};
  if (name == "completions") {
    auto shell = sub.take_one("shell");
    // An unknown shell name is reported as a missing required argument, the same as no value.
    auto parsed = shell ? shell_from_name(*shell) : std::nullopt;
    if (!parsed)
      return fail(
          ParseError{ErrorKind::MissingRequiredArgument, "the following required argument was not provided: shell"});
    return Command{Completions{*parsed}};
  }
  if (name == "fixtures") return wrap(FixturesArgs::from_arg_matches_mut(sub));
  // Reached only for a name that none of the branches above handle.
  return fail(ParseError{ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)});
}

// A new tree on each call; the only top-level argument is the no-use-gitignore flag.
CommandDef QuorvelCli::command_def() {
  CommandDef top;
  top.name = "quorvel";
  ArgDef no_gitignore;
  no_gitignore.id = "no_use_gitignore";
  no_gitignore.long_name = "no-use-gitignore";
  no_gitignore.help = "Disable .gitignore-aware file filtering";
  top.args.push_back(std::move(no_gitignore));
  Command::augment_subcommands(top);
  top.about = "A fast Python test runner";
  top.version = QUORVEL_VERSION;
  return top;
}

Result<QuorvelCli, ParseError> QuorvelCli::from_arg_matches_mut(ArgMatches& m) {
  QuorvelCli cli;
  // The flag is read first, so a flag error wins over any subcommand error.
  auto flag = take_flag(m, "no_use_gitignore");
  if (!flag) return fail(std::move(flag).error());
  cli.no_use_gitignore = *flag;
  // This list must name the same subcommands as augment_subcommands. Any other name leaves command
  // empty, which resolve treats as bare quorvel.
  static constexpr std::string_view kNames[] = {"run", "env", "debug", "query", "inspect", "completions", "fixtures"};
  bool known = false;
  for (auto n : kNames) known = known || m.subcommand_name == n;
  if (known) {
    auto command = Command::from_arg_matches_mut(m);
    if (!command) return fail(std::move(command).error());
    cli.command = std::move(command).value();
  }
  return cli;
}

Result<QuorvelCli, ParseError> QuorvelCli::try_parse_from(const std::vector<std::string>& args) {
  CommandDef tree = command_def();
  auto matches = parse(tree, args);
  if (!matches) return fail(std::move(matches).error());
  auto cli = from_arg_matches_mut(*matches);
  if (!cli) {
    // Reading errors carry the top-level usage like any other parse error.
    const ParseError& e = cli.error();
    return fail(make_error(e.kind, command_def(), {}, e.text));
  }
  return cli;
}

namespace {

/// The word the top-level parse took for a subcommand name: the first argument after any
/// number of "--no-use-gitignore"; nothing when an option came first.
std::optional<std::string_view> subcommand_word(const std::vector<std::string>& args) {
  // Index 0 is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-use-gitignore") continue;
    // An empty word or an option means the parse saw no subcommand word.
    if (args[i].empty() || args[i][0] == '-') return std::nullopt;
    return args[i];
  }
  return std::nullopt;
}

/// Whether the word reads as a subcommand name rather than a path: a known subcommand, or a bare
/// word (no separator, dot, colon or glob character) that names nothing on disk.
bool reads_as_subcommand(std::string_view word) {
  // A known subcommand name reads as a subcommand even if a file of that name exists.
  for (const auto& sub : QuorvelCli::command_def().subcommands)
    if (sub.name == word) return true;
  // Any separator, dot, colon or glob character makes the word a path, e.g. tests/a.py or t*.
  if (word.find_first_of("/.:*?[") != std::string_view::npos) return false;
  std::error_code ec;
  // A filesystem error also makes the word read as a path, because the result needs ec clear.
  return !std::filesystem::exists(std::filesystem::path(std::string(word)), ec) && !ec;
}

/// True when the retry with "run" inserted only turned the word the first parse stumbled on into
/// a path: `quorvel bogus` or `quorvel debug --cov` would end in "no such path" for that word, so
/// the complaint about the command line as typed is the one to show.
bool retry_hides_first_error(const std::vector<std::string>& args, const Command& retried) {
  auto word = subcommand_word(args);
  if (!word) return false;
  const auto* run = std::get_if<RunArgs>(&retried.v);
  // Applies only when the retried run took exactly the stumbling word as its first path.
  if (!run || run->paths.empty() || run->paths.front().native() != *word) return false;
  return reads_as_subcommand(*word);
}

}  // namespace

Result<QuorvelCli::Resolved, ParseError> QuorvelCli::resolve(const std::vector<std::string>& args) {
  // The first parse is kept whole so its error can be returned if every fallback fails.
  auto first = try_parse_from(args);
  if (first) {
    bool use_gitignore = !first->no_use_gitignore;
    if (first->command) {
      partition_command(*first->command);
      return Resolved{std::move(*first->command), use_gitignore};
    }
    // Bare quorvel, or quorvel with only the flag, becomes program name plus run. The flag value
    // from the first parse is kept, since the flag is not passed again.
    std::vector<std::string> bare{args.empty() ? std::string("quorvel") : args.front(), "run"};
    auto run = try_parse_from(bare);
    if (!run) return fail(std::move(run).error());
    if (!run->command)
      return fail(make_error(ErrorKind::MissingSubcommand, command_def(), {},
                             "bare `quorvel` could not be resolved to `quorvel run`"));
    partition_command(*run->command);
    return Resolved{std::move(*run->command), use_gitignore};
  }
  // Help and version requests, and a command line with nothing after the program name, are
  // returned unchanged.
  ErrorKind kind = first.error().kind;
  if (kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
      kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand || args.size() <= 1)
    return fail(std::move(first).error());

  // Retry with `run` inserted; only the top-level flag itself moves in front of it.
  std::vector<std::string> retry{args.front()};
  // For example, quorvel tests --no-use-gitignore becomes quorvel --no-use-gitignore run tests,
  // because the flag belongs to the top level only.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--no-use-gitignore") retry.push_back(args[i]);
  retry.push_back("run");
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--no-use-gitignore") retry.push_back(args[i]);
  auto second = try_parse_from(retry);
  if (second && second->command) {
    // If the retry only reread a mistyped subcommand as a path, the first error describes the
    // typed line better.
    if (retry_hides_first_error(args, *second->command)) return fail(std::move(first).error());
    partition_command(*second->command);
    return Resolved{std::move(*second->command), !second->no_use_gitignore};
  }
  // A failed retry, or one that yields no command, still reports the first error.
  return fail(std::move(first).error());
}

namespace {

// Splits on '/' and drops empty pieces, so repeated and trailing separators vanish; a leading '/'
// becomes its own component. For example, ./a//b/ gives [".", "a", "b"] and a/./b gives ["a",
// "b"].
std::vector<std::string> path_components(const std::filesystem::path& p) {
  const std::string& text = p.native();
  std::vector<std::string> parts;
  if (!text.empty() && text.front() == '/') parts.push_back("/");
  std::size_t start = 0;
  bool first = true;
  // Loops while start <= size so the piece after the last separator is examined; a trailing
  // separator yields an empty piece that is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // A leading "." stays (it makes the path explicitly relative); inner ones do not count.
    if (!piece.empty() && (piece != "." || (first && parts.empty()))) parts.push_back(piece);
    if (!piece.empty()) first = false;
    start = end + 1;
  }
  return parts;
}

// A linear scan keeps the first spelling of each path, in input order.
void push_unique(std::vector<std::filesystem::path>& paths, std::filesystem::path p) {
  for (const auto& existing : paths)
    if (same_path_components(existing, p)) return;
  paths.push_back(std::move(p));
}

}  // namespace

// Compares component lists, so a/b, a//b/ and a/./b match, while ./a and a do not.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

// A positional containing :: is kept whole as a node id, and its file part is added to paths:
// tests/a.py::test_x adds the node id plus tests/a.py. File parts with glob characters are not
// added to paths.
std::pair<std::vector<std::filesystem::path>, std::vector<types::NodeId>> partition_positionals(
    std::vector<std::filesystem::path> positionals) {
  std::vector<std::filesystem::path> paths;
  std::vector<types::NodeId> node_ids;
  for (auto& p : positionals) {
    const std::string& text = p.native();
    auto sep = text.find("::");
    if (sep == std::string::npos) {
      push_unique(paths, std::move(p));
      continue;
    }
    node_ids.emplace_back(std::string_view(text));
    std::string file = text.substr(0, sep);
    if (!util::contains_glob_chars(file)) push_unique(paths, std::filesystem::path(file));
  }
  return {std::move(paths), std::move(node_ids)};
}

void partition_command(Command& command) {
  auto split = [](auto& args) {
    // targets keeps the positionals as typed, copied before paths is moved out; only run and debug
    // are split.
    args.targets = args.paths;
    auto [paths, node_ids] = partition_positionals(std::move(args.paths));
    args.paths = std::move(paths);
    args.node_ids = std::move(node_ids);
  };
  if (auto* run = std::get_if<RunArgs>(&command.v)) split(*run);
  if (auto* debug = std::get_if<DebugArgs>(&command.v)) split(*debug);
}

// ---- debug rendering ----

namespace {

// The show overloads give Rust-style debug text: strings quoted, optionals as Some(..) or None,
// vectors in brackets.
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint8_t n) { return fmt::format("{}", n); }
std::string show(std::uint64_t n) { return fmt::format("{}", n); }
std::string show(const std::string& s) { return util::quote_debug(s); }
std::string show(const std::filesystem::path& p) { return util::quote_debug(p.native()); }
std::string show(const types::NodeId& id) { return id.debug(); }
template <typename E>
requires std::is_enum_v<E> std::string show(E e) {
  std::string_view w = enum_word(e);
  return std::string(w);
}
std::string show(const WorkerCount& w) {
  // Auto prints bare; a fixed count prints as Fixed(n).
  if (std::holds_alternative<WorkerCount::Auto>(w.v)) return "Auto";
  return fmt::format("Fixed({})", std::get<WorkerCount::Fixed>(w.v).count);
}
template <typename T>
std::string show(const std::optional<T>& o) {
  return o ? fmt::format("Some({})", show(*o)) : "None";
}
template <typename T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}
std::string show(const FilteringArgs& f) {
  return fmt::format("FilteringArgs {{ expression: {}, affected: {} }}", show(f.expression), show(f.affected));
}
std::string show(const FailedFilterArgs& f) {
  return fmt::format("FailedFilterArgs {{ failed: {}, lf: {}, ff: {} }}", show(f.failed), show(f.lf), show(f.ff));
}
std::string show(const VerbosityArgs& v) {
  return fmt::format("VerbosityArgs {{ verbose_count: {}, verbose: {} }}", show(v.verbose_count), show(v.verbose));
}

}  // namespace

// Visits the active alternative. Env prints bare, Completions shows its shell name, and the others
// list every field of their record.
std::string Command::debug() const {
  struct Visitor {
    std::string operator()(const RunArgs& r) const {
      return fmt::format(
          "Run(RunArgs {{ paths: {}, node_ids: {}, filter: {}, failed_filter: {}, verbosity: {}, exitfirst: {}, "
          "maxfail: {}, serial: {}, doctest_modules: {}, workers: {}, schedule: {}, timeout: {}, retries: {}, "
          "strict: {}, quiet: {}, tb: {}, show_locals: {}, show_internals: {}, tips: {}, warnings: {}, color: {}, "
          "durations: {}, collection_profile: {}, keep_tmp: {}, json: {}, junit_xml: {}, cov: {}, cov_report: {} }})",
          show(r.paths), show(r.node_ids), show(r.filter), show(r.failed_filter), show(r.verbosity), show(r.exitfirst),
          show(r.maxfail), show(r.serial), show(r.doctest_modules), show(r.workers), show(r.schedule), show(r.timeout),
          show(r.retries), show(r.strict), show(r.quiet), show(r.tb), show(r.show_locals), show(r.show_internals),
          show(r.tips), show(r.warnings), show(r.color), show(r.durations), show(r.collection_profile),
          show(r.keep_tmp), show(r.json), show(r.junit_xml), show(r.cov), show(r.cov_report));
    }
    std::string operator()(const DebugArgs& d) const {
      return fmt::format(
          "Debug(DebugArgs {{ paths: {}, node_ids: {}, always: {}, filter: {}, failed_filter: {}, verbosity: {}, "
          "quiet: {}, tb: {}, show_locals: {}, keep_tmp: {}, color: {} }})",
          show(d.paths), show(d.node_ids), show(d.always), show(d.filter), show(d.failed_filter), show(d.verbosity),
          show(d.quiet), show(d.tb), show(d.show_locals), show(d.keep_tmp), show(d.color));
    }
    std::string operator()(const QueryArgs& q) const {
      return fmt::format(
          "Query(QueryArgs {{ resource: {}, expression: {}, fzf: {}, detail: {}, jsonl: {}, count: {}, tree: {}, "
          "color: {}, paths: {} }})",
          show(q.resource), show(q.expression), show(q.fzf), show(q.detail), show(q.jsonl), show(q.count), show(q.tree),
          show(q.color), show(q.paths));
    }
    std::string operator()(const InspectArgs& i) const {
      return fmt::format("Inspect(InspectArgs {{ name: {}, filter: {}, failed_filter: {} }})", show(i.name),
                         show(i.filter), show(i.failed_filter));
    }
    std::string operator()(const Env&) const { return "Env"; }
    std::string operator()(const Completions& c) const {
      return fmt::format("Completions {{ shell: {} }}", shell_name(c.shell));
    }
    std::string operator()(const FixturesArgs& f) const {
      return fmt::format("Fixtures(FixturesArgs {{ paths: {} }})", show(f.paths));
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace quorvel::config::cli
