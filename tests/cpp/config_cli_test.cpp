/*
 * Tests the command-line layer: enum words and worker counts, run options and their errors, the
 * subcommand tree and its help text, resolution of invocations that omit a subcommand, and plugin
 * options added to the tree. Tests either call QuorvelCli::try_parse_from, which parses exactly
 * what it is given, or QuorvelCli::resolve through resolve_run, which also accepts run options
 * without the run word and splits node ids from paths. Errors are checked by kind and by the first
 * line of their text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/cli/command.h"
#include "config/cli/completions.h"
#include "config/cli/plugin.h"
#include "config/enums.h"
#include "config/resource_kind.h"
#include "util/glob_chars.h"

using namespace quorvel;
using namespace quorvel::config;
using namespace quorvel::config::cli;

namespace {

// Puts the program name in front, because parsing takes argv with it in the first slot.
std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> argv{"quorvel"};
  for (const char* a : args) argv.emplace_back(a);
  return argv;
}

Result<QuorvelCli::Resolved, ParseError> resolve(std::initializer_list<const char*> args) {
  return QuorvelCli::resolve(argv_of(args));
}

// On a parse failure, or a command other than run, this records a test failure and returns default
// RunArgs. The caller's later checks then compare against defaults instead of crashing on a
// missing value.
RunArgs resolve_run(std::initializer_list<const char*> args) {
  auto r = resolve(args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  if (!r.ok()) return {};
  auto* run = std::get_if<RunArgs>(&r->command.v);
  EXPECT_NE(run, nullptr);
  return run ? *run : RunArgs{};
}

// With no newline, find returns npos, and substr up to npos keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// native() gives each path as stored, so "b/" keeps its trailing slash when compared.
std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

}  // namespace

// Words match only exactly, case included. A prefix such as "longest" or a differently cased
// "ALWAYS" gives nullopt.
TEST(Enums, CommandLineWordsAreExact) {
  EXPECT_EQ(enum_from_word<ScheduleStrategy>("longest-first"), ScheduleStrategy::LongestFirst);
  EXPECT_EQ(enum_from_word<ScheduleStrategy>("longest"), std::nullopt);
  EXPECT_EQ(enum_from_word<StrictMode>("Abort"), std::nullopt);
  EXPECT_EQ(enum_from_word<ColorMode>("ALWAYS"), std::nullopt);
  EXPECT_EQ(enum_from_word<CovReportFormat>("none"), CovReportFormat::None);
  EXPECT_EQ(enum_word(FailedMode::First), "first");
}

TEST(Enums, UnknownVariantMessages) {
  // With three or more variants, each is listed in backticks separated by commas. With two, as for
  // FailedMode below, they are joined by "or".
  EXPECT_EQ("unknown variant `Abort`, expected one of `abort`, `enforce`, `off`",
            unknown_variant_message<StrictMode>("Abort"));
  EXPECT_EQ("unknown variant `last`, expected `only` or `first`", unknown_variant_message<FailedMode>("last"));
}

// "auto" is taken in any case. Numbers may carry a leading + and leading zeros, but not spaces, a
// minus sign, hex or a fraction. Zero in any spelling gets its own message. 18446744073709551616
// is one past the largest 64-bit unsigned value, so it fails as not a number.
TEST(Enums, WorkerCountFromText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> fixed;  // nullopt with empty error: Auto
    const char* error;
  };
  const Case cases[] = {
      {"auto", std::nullopt, ""},
      {"AuTo", std::nullopt, ""},
      {"8", 8, ""},
      {"+8", 8, ""},
      {"008", 8, ""},
      {"0", std::nullopt, "worker count must be at least 1"},
      {"00", std::nullopt, "worker count must be at least 1"},
      {"+0", std::nullopt, "worker count must be at least 1"},
      {"-2", std::nullopt, "expected \"auto\" or a positive integer, got \"-2\""},
      {"", std::nullopt, "expected \"auto\" or a positive integer, got \"\""},
      {"+", std::nullopt, "expected \"auto\" or a positive integer, got \"+\""},
      {" 4", std::nullopt, "expected \"auto\" or a positive integer, got \" 4\""},
      {"0x10", std::nullopt, "expected \"auto\" or a positive integer, got \"0x10\""},
      {"2.5", std::nullopt, "expected \"auto\" or a positive integer, got \"2.5\""},
      {"18446744073709551616", std::nullopt, "expected \"auto\" or a positive integer, got \"18446744073709551616\""},
  };
  for (const auto& c : cases) {
    auto w = WorkerCount::from_str(c.text);
    // An empty error string marks the rows that must succeed; *c.error is its first character.
    if (*c.error) {
      ASSERT_FALSE(w.ok()) << c.text;
      EXPECT_EQ(c.error, w.error()) << c.text;
    } else if (c.fixed) {
      ASSERT_TRUE(w.ok()) << c.text;
      EXPECT_EQ(WorkerCount{WorkerCount::Fixed{*c.fixed}}, *w) << c.text;
    } else {
      ASSERT_TRUE(w.ok()) << c.text;
      EXPECT_EQ(WorkerCount{WorkerCount::Auto{}}, *w) << c.text;
    }
  }
}

// Only * and ? count as glob characters; brackets, braces and ! do not.
TEST(GlobChars, OnlyStarAndQuestionCount) {
  EXPECT_TRUE(util::contains_glob_chars("tests/*.py"));
  EXPECT_TRUE(util::contains_glob_chars("a?b"));
  EXPECT_FALSE(util::contains_glob_chars("a[1]"));
  EXPECT_FALSE(util::contains_glob_chars("a{b}c]!"));
  EXPECT_FALSE(util::contains_glob_chars("\\\\?\\C:\\x"));  // the verbatim prefix is skipped
  EXPECT_TRUE(util::contains_glob_chars("\\\\?\\C:\\*"));
  EXPECT_TRUE(util::contains_glob_chars("\\\\?"));  // shorter than the prefix: searched whole
}

TEST(RunOptions, EmptyRunHasNothingSet) {
  RunArgs r = resolve_run({"run"});
  EXPECT_TRUE(r.paths.empty());
  EXPECT_TRUE(r.node_ids.empty());
  EXPECT_EQ(FilteringArgs{}, r.filter);
  EXPECT_EQ(FailedFilterArgs{}, r.failed_filter);
  EXPECT_EQ(VerbosityArgs{}, r.verbosity);
  EXPECT_FALSE(r.exitfirst || r.serial || r.quiet || r.cov || r.tips);
  // Each of these is an optional or a flag, and each tests false when the option was not given.
  EXPECT_FALSE(r.maxfail || r.workers || r.timeout || r.strict || r.tb || r.keep_tmp || r.json || r.cov_report);
}

TEST(RunOptions, OptionalValuesCountOnlyWithEquals) {
  // Bare, these four options take a default value: Abort, Failed, an empty string and Detailed.
  RunArgs bare = resolve_run({"run", "--strict", "--keep-tmp", "--affected", "--verbose"});
  EXPECT_EQ(StrictMode::Abort, bare.strict);
  EXPECT_EQ(KeepTmpMode::Failed, bare.keep_tmp);
  EXPECT_EQ(std::optional<std::string>(""), bare.filter.affected);
  EXPECT_EQ(Verbosity::Detailed, bare.verbosity.verbose);

  RunArgs joined = resolve_run({"run", "--strict=enforce", "--keep-tmp=always", "--affected=main", "--verbose=full"});
  EXPECT_EQ(StrictMode::Enforce, joined.strict);
  EXPECT_EQ(KeepTmpMode::Always, joined.keep_tmp);
  EXPECT_EQ(std::optional<std::string>("main"), joined.filter.affected);
  EXPECT_EQ(Verbosity::Full, joined.verbosity.verbose);

  // A separate word is never their value: it becomes a positional path.
  RunArgs separate = resolve_run({"run", "--strict", "enforce", "--keep-tmp", "always", "--affected", "main"});
  EXPECT_EQ(StrictMode::Abort, separate.strict);
  EXPECT_EQ(KeepTmpMode::Failed, separate.keep_tmp);
  EXPECT_EQ((std::vector<std::string>{"enforce", "always", "main"}), path_texts(separate.paths));
}

// "-n4" joins a short flag to its value. "-E" followed by "" gives an empty expression, not a
// missing one. For counts, "+3" and "008" read as 3 and 8.
TEST(RunOptions, ValuesAndCounts) {
  RunArgs r = resolve_run({"run", "-vvv", "-n4", "--maxfail", "0", "--timeout=0", "-E", "", "--retries", "+3",
                           "--durations", "008", "--schedule", "random", "--cov-report", "none", "--cov", "-x"});
  EXPECT_EQ(3, r.verbosity.verbose_count);
  EXPECT_EQ(WorkerCount{WorkerCount::Fixed{4}}, r.workers);
  // Zero is accepted for --maxfail and --timeout; the at-least-one rule applies only to worker
  // counts.
  EXPECT_EQ(std::optional<std::uint64_t>(0), r.maxfail);
  EXPECT_EQ(std::optional<std::uint64_t>(0), r.timeout);
  EXPECT_EQ(std::optional<std::string>(""), r.filter.expression);
  EXPECT_EQ(std::optional<std::uint64_t>(3), r.retries);
  EXPECT_EQ(std::optional<std::uint64_t>(8), r.durations);
  EXPECT_EQ(ScheduleStrategy::Random, r.schedule);
  EXPECT_EQ(CovReportFormat::None, r.cov_report);
  EXPECT_TRUE(r.exitfirst && r.cov);
  EXPECT_EQ(3, resolve_run({"run", "-v", "-v", "-v"}).verbosity.verbose_count);
  // 18446744073709551615 is the largest 64-bit unsigned value, so the top of the range still
  // parses.
  EXPECT_EQ(std::optional<std::uint64_t>(18446744073709551615ull),
            resolve_run({"run", "--timeout", "18446744073709551615"}).timeout);
}

TEST(RunOptions, PositionalsAnywhereAndAfterDoubleDash) {
  // Positionals may sit between options. After "--", every word is a path, even one shaped like an
  // option.
  RunArgs r = resolve_run({"run", "a.py", "-x", "b.py", "--tb=line", "c.py", "--", "-d", "--tb"});
  EXPECT_EQ((std::vector<std::string>{"a.py", "b.py", "c.py", "-d", "--tb"}), path_texts(r.paths));
  EXPECT_EQ(TbStyle::Line, r.tb);
}

// Each row gives argv without the program name, the expected error kind and the first line of the
// error text. Every error text must also carry the run usage line.
TEST(RunOptions, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    const char* first_line;
  };
  // In a conflict, the argument met second is named first: "-n 2 --serial" blames --serial.
  // --no-use-gitignore belongs to the top-level command, so after run it is unknown. "-E" with
  // nothing after it has no value, unlike "-E" followed by an empty word.
  const Case cases[] = {
      {{"run", "--strict=Abort"}, ErrorKind::InvalidValue, "error: invalid value 'Abort' for '--strict[=<MODE>]'"},
      {{"run", "--tb", "Line"}, ErrorKind::InvalidValue, "error: invalid value 'Line' for '--tb <TB>'"},
      {{"run", "--color", "ALWAYS"}, ErrorKind::InvalidValue, "error: invalid value 'ALWAYS' for '--color <COLOR>'"},
      {{"run", "--schedule", "longest"},
       ErrorKind::InvalidValue,
       "error: invalid value 'longest' for '--schedule <SCHEDULE>'"},
      {{"run", "--failed", "last"}, ErrorKind::InvalidValue, "error: invalid value 'last' for '--failed <MODE>'"},
      {{"run", "-n", "0"},
       ErrorKind::ValueValidation,
       "error: invalid value '0' for '--workers <N>': worker count must be at least 1"},
      {{"run", "--workers", "-2"},
       ErrorKind::ValueValidation,
       "error: invalid value '-2' for '--workers <N>': expected \"auto\" or a positive integer, got \"-2\""},
      {{"run", "--maxfail", "0x10"},
       ErrorKind::ValueValidation,
       "error: invalid value '0x10' for '--maxfail <NUM>': expected a non-negative decimal integer"},
      {{"run", "--retries", "-1"},
       ErrorKind::ValueValidation,
       "error: invalid value '-1' for '--retries <N>': expected a non-negative decimal integer"},
      {{"run", "--durations", "18446744073709551616"},
       ErrorKind::ValueValidation,
       "error: invalid value '18446744073709551616' for '--durations <N>': number too large to fit in target type"},
      {{"run", "-n", "2", "--serial"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--serial' cannot be used with '--workers <N>'"},
      {{"run", "--serial", "--workers", "auto"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--workers <N>' cannot be used with '--serial'"},
      {{"run", "--lf", "--failed", "only"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--failed <MODE>' cannot be used with '--lf'"},
      {{"run", "--ff", "--lf"}, ErrorKind::ArgumentConflict, "error: the argument '--lf' cannot be used with '--ff'"},
      {{"run", "--tb", "line", "--tb", "no"},
       ErrorKind::UnexpectedMultipleUsage,
       "error: the argument '--tb <TB>' cannot be used multiple times"},
      {{"run", "--serial", "--serial"},
       ErrorKind::UnexpectedMultipleUsage,
       "error: the argument '--serial' cannot be used multiple times"},
      {{"run", "--exitfirst"}, ErrorKind::UnknownArgument, "error: unexpected argument '--exitfirst' found"},
      {{"run", "-E"}, ErrorKind::NoValue, "error: a value is required for '-E <EXPR>' but none was supplied"},
      {{"run", "--expression", "x"}, ErrorKind::UnknownArgument, "error: unexpected argument '--expression' found"},
      {{"run", "--no-use-gitignore"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument '--no-use-gitignore' found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"quorvel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = QuorvelCli::try_parse_from(argv);
    ASSERT_FALSE(r.ok()) << c.first_line;
    EXPECT_EQ(c.kind, r.error().kind) << c.first_line;
    EXPECT_EQ(c.first_line, first_line(r.error().text));
    EXPECT_NE(std::string::npos, r.error().text.find("Usage: quorvel run")) << c.first_line;
  }
}

TEST(RunOptions, InvalidValueListsWordsInOrder) {
  auto r = QuorvelCli::try_parse_from(argv_of({"run", "--schedule", "x"}));
  ASSERT_FALSE(r.ok());
  // The possible values are listed in declaration order, which here is not alphabetical.
  EXPECT_NE(std::string::npos, r.error().text.find("[possible values: longest-first, failed-first, random]"));
}

// validate runs on an already parsed RunArgs and returns the message of the first failing check,
// or nullopt when all pass.
TEST(RunOptions, ValidateChecksInOrder) {
  struct Case {
    std::initializer_list<const char*> args;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{"run", "-x", "--maxfail", "0"},
       "-x and --maxfail both control when to stop after failures. Use one or the other."},
      {{"run", "--schedule", "random", "--serial"},
       "--schedule controls parallel worker ordering, which has no effect with --serial."},
      {{"run", "--show-locals", "--tb=line"}, "--show-locals requires --tb=detail."},
      {{"run", "--show-internals", "--tb", "no"}, "--show-internals requires --tb=detail."},
      {{"run", "--show-locals", "--show-internals", "--tb=detail"}, std::nullopt},
      {{"run", "--cov-report=xml"}, "--cov-report requires --cov."},
      {{"run", "-v", "--verbose=full"}, "use -v/-vv or --verbose=LEVEL, not both."},
      {{"run", "-v", "--verbose"}, "use -v/-vv or --verbose=LEVEL, not both."},
      {{"run", "-vv"}, std::nullopt},
      {{"run", "--verbose"}, std::nullopt},
      // The first failing check wins.
      {{"run", "-x", "--maxfail=2", "--cov-report=xml"},
       "-x and --maxfail both control when to stop after failures. Use one or the other."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, resolve_run(c.args).validate());
}

TEST(CommandTree, TopLevelAndSubcommandRecords) {
  // With no subcommand, try_parse_from succeeds and leaves command empty. --no-use-gitignore is
  // accepted only before a subcommand.
  auto bare = QuorvelCli::try_parse_from(argv_of({}));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->no_use_gitignore);
  EXPECT_FALSE(bare->command.has_value());
  auto flag_only = QuorvelCli::try_parse_from(argv_of({"--no-use-gitignore"}));
  ASSERT_TRUE(flag_only.ok());
  EXPECT_TRUE(flag_only->no_use_gitignore);
  EXPECT_FALSE(flag_only->command.has_value());

  auto query = QuorvelCli::try_parse_from(argv_of({"--no-use-gitignore", "query", "marks"}));
  ASSERT_TRUE(query.ok());
  EXPECT_TRUE(query->no_use_gitignore);
  const auto& q = std::get<QueryArgs>(query->command->v);
  EXPECT_EQ(ResourceKind::Marks, q.resource);
  EXPECT_FALSE(q.expression || q.detail || q.color || q.fzf || q.jsonl || q.count || q.tree);
  EXPECT_TRUE(q.paths.empty());

  auto query_paths = QuorvelCli::try_parse_from(argv_of({"query", "tests", "-E", "mark(slow)", "b", "a"}));
  ASSERT_TRUE(query_paths.ok());
  const auto& qp = std::get<QueryArgs>(query_paths->command->v);
  EXPECT_EQ(std::optional<std::string>("mark(slow)"), qp.expression);
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), path_texts(qp.paths));

  // debug takes --keep-tmp only bare, so "always" becomes a path. try_parse_from does not split
  // node ids, so "a.py::test_x" stays among the paths and node_ids stays empty.
  auto debug = QuorvelCli::try_parse_from(argv_of({"debug", "--keep-tmp", "always", "a.py::test_x"}));
  ASSERT_TRUE(debug.ok());
  const auto& d = std::get<DebugArgs>(debug->command->v);
  EXPECT_EQ(KeepTmpMode::Failed, d.keep_tmp);
  EXPECT_EQ((std::vector<std::string>{"always", "a.py::test_x"}), path_texts(d.paths));
  EXPECT_TRUE(d.node_ids.empty());

  // An option may follow inspect's single name positional.
  auto inspect = QuorvelCli::try_parse_from(argv_of({"inspect", "test_x", "--lf"}));
  ASSERT_TRUE(inspect.ok());
  EXPECT_EQ(std::optional<std::string>("test_x"), std::get<InspectArgs>(inspect->command->v).name);
  EXPECT_TRUE(std::get<InspectArgs>(inspect->command->v).failed_filter.lf);

  auto completions = QuorvelCli::try_parse_from(argv_of({"completions", "zsh"}));
  ASSERT_TRUE(completions.ok());
  EXPECT_EQ(Shell::Zsh, std::get<Command::Completions>(completions->command->v).shell);

  auto fixtures = QuorvelCli::try_parse_from(argv_of({"fixtures"}));
  ASSERT_TRUE(fixtures.ok());
  EXPECT_TRUE(std::get<FixturesArgs>(fixtures->command->v).paths.empty());
}

// Help and version requests also come back as errors, each with its own kind. "ru" is not taken as
// an abbreviation of run, and a positional that is not valid UTF-8 is refused.
TEST(CommandTree, ParseErrorsOfSubcommands) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{"query"}, ErrorKind::MissingRequiredArgument},
      {{"query", "Tests"}, ErrorKind::InvalidValue},
      {{"query", "marks", "--no-use-gitignore"}, ErrorKind::UnknownArgument},
      {{"inspect", "a", "b"}, ErrorKind::UnknownArgument},
      {{"inspect", "-v"}, ErrorKind::UnknownArgument},
      {{"completions"}, ErrorKind::MissingRequiredArgument},
      {{"completions", "tcsh"}, ErrorKind::InvalidValue},
      {{"bogus"}, ErrorKind::InvalidSubcommand},
      {{"ru"}, ErrorKind::InvalidSubcommand},
      {{"run", "-V"}, ErrorKind::UnknownArgument},
      {{"-V"}, ErrorKind::DisplayVersion},
      {{"--version"}, ErrorKind::DisplayVersion},
      {{"--help"}, ErrorKind::DisplayHelp},
      {{"help", "query"}, ErrorKind::DisplayHelp},
      {{"help", "bogus"}, ErrorKind::InvalidSubcommand},
      {{"run", "a\xff.py"}, ErrorKind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"quorvel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = QuorvelCli::try_parse_from(argv);
    ASSERT_FALSE(r.ok()) << c.args.front();
    EXPECT_EQ(c.kind, r.error().kind) << c.args.front() << ": " << r.error().text;
  }
  auto version = QuorvelCli::try_parse_from(argv_of({"-V"}));
  // The version text travels as the error text, trailing newline included.
  EXPECT_EQ("quorvel 4.0.0\n", version.error().text);
}

// Each search starts where the previous name was found, so the help must list the names in this
// order. completions and fixtures are hidden from the top-level list but still have help of their
// own.
TEST(CommandTree, HelpListsVisibleSubcommandsInOrder) {
  CommandDef tree = QuorvelCli::command_def();
  std::string help = render_help(tree, {}, false);
  std::vector<std::string> order{"  run ", "  debug ", "  query ", "  inspect ", "  env ", "  help "};
  std::size_t pos = 0;
  for (const auto& name : order) {
    std::size_t found = help.find(name, pos);
    ASSERT_NE(std::string::npos, found) << name;
    pos = found;
  }
  EXPECT_EQ(std::string::npos, help.find("\n  completions"));
  EXPECT_EQ(std::string::npos, help.find("\n  fixtures"));
  EXPECT_NE(std::string::npos, help.find("A fast Python test runner"));
  EXPECT_NE(std::string::npos, render_help(tree, {"fixtures"}, true)
                                   .find("List registered fixtures (deprecated \u2014 use `quorvel query fixtures`)"));
  EXPECT_NE(std::string::npos, render_help(tree, {"completions"}, false).find("Generate shell completions"));
}

TEST(CommandTree, QueryHelpEndsWithAfterHelp) {
  CommandDef tree = QuorvelCli::command_def();
  const std::string& after = query_after_help();
  for (bool long_form : {false, true}) {
    std::string help = render_help(tree, {"query"}, long_form);
    ASSERT_GT(help.size(), after.size());
    // Both the short and the long help end with the after-help text followed by exactly one
    // newline.
    EXPECT_EQ(after + "\n", help.substr(help.size() - after.size() - 1));
  }
  // Every predicate the language takes, each with the resources whose expressions accept it.
  EXPECT_NE(std::string::npos, after.find("PREDICATES:\n"
                                          "  name()     Primary identifier match         [all resources]\n"
                                          "  source()   Source file path match           [tests, fixtures]\n"
                                          "  mark()     Has matching mark                [tests]\n"
                                          "  shared()   Is shared fixture                [fixtures]\n"
                                          "  autouse()  Is autouse fixture               [fixtures]\n"
                                          "  async()    Is async                         [tests, fixtures]\n"
                                          "  uses()     Uses matching fixture            [tests, fixtures]\n"
                                          "  used_in()  Used in matching test file       [marks]\n"
                                          "  protocol() Implements protocol              [plugins]\n"
                                          "\nMATCHERS:\n"))
      << after;
  // The long help shows each resource with its own text.
  EXPECT_NE(std::string::npos, render_help(tree, {"query"}, true).find("- fixtures: Fixture definitions"));
}

TEST(CommandTree, RunHelpSectionsFollowHeadings) {
  // Each section heading must appear after the one before it.
  std::string help = render_help(QuorvelCli::command_def(), {"run"}, false);
  std::size_t filtering = help.find("\nFiltering:"), output = help.find("\nOutput:"),
              execution = help.find("\nExecution:"), reports = help.find("\nReports:");
  ASSERT_NE(std::string::npos, reports);
  EXPECT_LT(help.find("\nArguments:"), help.find("\nOptions:"));
  EXPECT_LT(help.find("\nOptions:"), filtering);
  EXPECT_LT(filtering, output);
  EXPECT_LT(output, execution);
  EXPECT_LT(execution, reports);
  // The verbosity group opens the Output section, before --quiet.
  EXPECT_LT(help.find("  -v "), help.find("-q, --quiet"));
  EXPECT_GT(help.find("-q, --quiet"), output);
}

// Without a subcommand, resolve reads the arguments as run options. It lifts --no-use-gitignore
// out to the top level wherever it stands, which sets use_gitignore to false.
TEST(Resolution, BareInvocationAndRetry) {
  struct Case {
    std::initializer_list<const char*> args;
    bool use_gitignore;
    std::vector<std::string> paths;
    bool exitfirst;
  };
  const Case cases[] = {
      {{}, true, {}, false},
      {{"--no-use-gitignore"}, false, {}, false},
      {{"tests/a.py", "-x"}, true, {"tests/a.py"}, true},
      {{"-x", "--no-use-gitignore", "tests"}, false, {"tests"}, true},
      // An exact flag after "--" still moves in front of "run".
      {{"-x", "--", "--no-use-gitignore"}, false, {}, true},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.args);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(c.use_gitignore, r->use_gitignore);
    const auto& run = std::get<RunArgs>(r->command.v);
    EXPECT_EQ(c.paths, path_texts(run.paths));
    EXPECT_EQ(c.exitfirst, run.exitfirst);
  }
}

TEST(Resolution, FailureKeepsTheFirstError) {
  auto bogus = resolve({"--bogus"});
  ASSERT_FALSE(bogus.ok());
  // The top-level usage line in the text shows this error came from parsing without run.
  EXPECT_EQ("error: unexpected argument '--bogus' found", first_line(bogus.error().text));
  EXPECT_NE(std::string::npos, bogus.error().text.find("Usage: quorvel [OPTIONS] [COMMAND]"));
  // Help and version requests are not retried.
  EXPECT_EQ(ErrorKind::DisplayHelp, resolve({"--help"}).error().kind);
  EXPECT_EQ(ErrorKind::DisplayVersion, resolve({"--version"}).error().kind);
  // A near-miss of the top-level flag stays behind "run" and fails there.
  EXPECT_EQ("error: unexpected argument '--no-use-gitignor' found (did you mean '--no-use-gitignore'?)",
            first_line(resolve({"--no-use-gitignor"}).error().text));
}

TEST(Resolution, PartitionsPositionalsIntoPathsAndNodeIds) {
  // Positionals holding "::" become node ids, in order and with duplicates kept. Plain paths are
  // compared by components, so "b" after "b/" is dropped and the first spelling stays.
  RunArgs r = resolve_run({"run", "a.py::test_x", "a.py", "b/", "b", "tests/*.py::test_y", "a.py::T::t", "a.py::T::t"});
  EXPECT_EQ((std::vector<std::string>{"a.py", "b/"}), path_texts(r.paths));
  std::vector<std::string> ids;
  for (const auto& id : r.node_ids) ids.push_back(id.str());
  EXPECT_EQ((std::vector<std::string>{"a.py::test_x", "tests/*.py::test_y", "a.py::T::t", "a.py::T::t"}), ids);

  // query keeps "a.py::x" as one of its paths.
  auto query = resolve({"query", "tests", "a.py::x"});
  ASSERT_TRUE(query.ok());
  EXPECT_EQ((std::vector<std::string>{"a.py::x"}), path_texts(std::get<QueryArgs>(query->command.v).paths));
}

TEST(Resolution, PathEqualityIgnoresSeparatorsAndInnerDots) {
  EXPECT_TRUE(same_path_components("tests", "tests/"));
  EXPECT_TRUE(same_path_components("a//b", "a/./b"));
  EXPECT_TRUE(same_path_components("/x/y", "/x/y/"));
  // Only inner "." components are dropped, so "./a" differs from "a", and an absolute path never
  // equals a relative one.
  EXPECT_FALSE(same_path_components("./a", "a"));
  EXPECT_FALSE(same_path_components("/a", "a"));
}

TEST(Resolution, DebugValidateAndRendering) {
  auto r = resolve({"debug", "-v", "--verbose=full"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::optional<std::string>("use -v/-vv or --verbose=LEVEL, not both."),
            std::get<DebugArgs>(r->command.v).validate());
  // debug() prints the variant name, followed by its fields in braces when it has any.
  EXPECT_EQ("Env", Command{Command::Env{}}.debug());
  EXPECT_EQ("Completions { shell: zsh }", Command{Command::Completions{Shell::Zsh}}.debug());
  std::string run = resolve({"run", "a.py::t"})->command.debug();
  EXPECT_EQ(0u, run.find("Run(RunArgs { paths: [\"a.py\"], node_ids: [NodeId(\"a.py::t\")]"));
}

TEST(PluginOptions, AddedToTheTreeAndReadBackAsToml) {
  PluginOptionMap plugins;
  // Each option row gives a key, a long flag, help text, an environment variable, a short letter,
  // a flag left false here, and the value type.
  plugins["acme_plugin"] = {
      "acme",
      {{"level", "--acme-level", "Level", std::nullopt, std::nullopt, false, PluginValueType::Int},
       {"ratio", "--acme-ratio", "Ratio", std::nullopt, std::nullopt, false, PluginValueType::Float},
       {"name", "----acme-name", "Name", std::nullopt, 'N', false, PluginValueType::Str},
       {"loud", "--acme-loud", "Loud", std::nullopt, std::nullopt, false, PluginValueType::Bool}}};
  plugins["quiet_plugin"] = {"quiet",
                             {{"on", "--quiet-on", "On", std::nullopt, std::nullopt, false, PluginValueType::Bool}}};
  CommandDef tree = add_plugin_args(QuorvelCli::command_def(), plugins);
  const ArgDef* name = tree.find_arg("acme.name");
  ASSERT_NE(nullptr, name);
  // Only the two leading hyphens go: the long name is what follows "--" on the command line, as
  // the help shows it (discovery refuses a flag that would keep hyphens in front).
  EXPECT_EQ("--acme-name", name->long_name);

  // Plugin options belong to the top-level command, so they come before run. Values are stored as
  // TOML types: "+7" becomes the integer 7, "1e3" the float 1000, the empty -N value stays an
  // empty string, and the bare Bool flag becomes true.
  auto m = parse(tree, argv_of({"--acme-level", "+7", "--acme-ratio=1e3", "-N", "", "--acme-loud", "run"}));
  ASSERT_TRUE(m.ok()) << m.error().text;
  PluginValues values = extract_plugin_values(*m, plugins);
  ASSERT_EQ(1u, values.size());  // a plugin without values is absent
  const toml::table& acme = values.at("acme_plugin");
  EXPECT_EQ(7, acme["level"].value<std::int64_t>());
  EXPECT_EQ(1000.0, acme["ratio"].value<double>());
  EXPECT_EQ("", acme["name"].value<std::string>());
  EXPECT_EQ(true, acme["loud"].value<bool>());

  // Options of the top-level command are not accepted after the subcommand.
  EXPECT_FALSE(parse(tree, argv_of({"run", "--acme-loud"})).ok());
}

// An integer must fit in signed 64 bits, so 9223372036854775808 reads only as a float. Floats take
// exponents, Infinity and NaN but not hex. Text that reads as neither gives nullopt rather than an
// error.
TEST(PluginOptions, ValuesThatDoNotReadAreDropped) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_float;
  };
  const Case cases[] = {
      {"42", 42, 42.0},
      {"-0", 0, -0.0},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"4.5", std::nullopt, 4.5},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, 1000.0},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.as_int, parse_plugin_int(c.text)) << c.text;
    EXPECT_EQ(c.as_float, parse_plugin_float(c.text)) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_plugin_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_plugin_float("NaN")));
}

// The variables are unset before parse runs yet still supply values, so the environment is read
// while add_plugin_args builds the tree.
TEST(PluginOptions, EnvironmentSuppliesAbsentOptions) {
  ::setenv("QUORVEL_TEST_ACME_LEVEL", "3", 1);
  ::setenv("QUORVEL_TEST_ACME_LOUD", "false", 1);
  PluginOptionMap plugins;
  plugins["acme"] = {
      "acme",
      {{"level", "--acme-level", "", "QUORVEL_TEST_ACME_LEVEL", std::nullopt, false, PluginValueType::Int},
       {"loud", "--acme-loud", "", "QUORVEL_TEST_ACME_LOUD", std::nullopt, false, PluginValueType::Bool}}};
  CommandDef tree = add_plugin_args(QuorvelCli::command_def(), plugins);
  ::unsetenv("QUORVEL_TEST_ACME_LEVEL");
  ::unsetenv("QUORVEL_TEST_ACME_LOUD");
  auto from_env = parse(tree, argv_of({"run"}));
  ASSERT_TRUE(from_env.ok());
  PluginValues values = extract_plugin_values(*from_env, plugins);
  EXPECT_EQ(3, values.at("acme")["level"].value<std::int64_t>());
  EXPECT_FALSE(values.at("acme").contains("loud"));  // a false flag produces nothing
  // A value given on the command line replaces the one taken from the environment.
  auto given = parse(tree, argv_of({"--acme-level", "9", "run"}));
  EXPECT_EQ(9, extract_plugin_values(*given, plugins).at("acme")["level"].value<std::int64_t>());
}
