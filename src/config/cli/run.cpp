/*
 * Builds the ArgDefs of `run`, including argument builders shared with other commands, and
 * converts a parse result into RunArgs, then checks rules that span several options. augment_args
 * adds the paths, the filtering, failed-filter and verbosity groups, and then the options of run
 * itself. from_arg_matches_mut reads them in the same grouping, delegating each group to its own
 * reader. validate is a separate step for combinations that the parser's per-argument checks and
 * conflict lists do not cover.
 */
#include "config/cli/run.h"

#include <fmt/format.h>

namespace quorvel::config::cli {
namespace {

// A short_name of 0 means no short option and an empty long_name means no long one, so exitfirst
// is reachable only as "-x".
ArgDef flag(std::string id, std::string long_name, char short_name, std::string heading, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.heading = std::move(heading);
  a.help = std::move(help);
  return a;
}

// No short name is set; a caller that wants one assigns it afterwards, as workers does with 'n'.
ArgDef value(std::string id, std::string long_name, std::string value_name, std::string heading, std::string help) {
  ArgDef a = flag(std::move(id), std::move(long_name), 0, std::move(heading), std::move(help));
  a.kind = ArgKind::Value;
  a.value_name = std::move(value_name);
  return a;
}

// The long name is the id itself, so "maxfail" is typed "--maxfail"; the ids passed here contain
// no underscores.
ArgDef unsigned_value(std::string id, std::string value_name, std::string heading, std::string help) {
  std::string long_name = id;
  ArgDef a = value(std::move(id), std::move(long_name), std::move(value_name), std::move(heading), std::move(help));
  a.validate = check_unsigned;
  return a;
}

}  // namespace

ArgDef paths_arg() {
  ArgDef a;
  a.id = "paths";
  a.kind = ArgKind::PositionalList;
  a.value_name = "PATHS";
  a.help = "Paths to test files/directories, or node IDs (`path::test_name`)";
  return a;
}

ArgDef quiet_arg() { return flag("quiet", "quiet", 'q', "Output", "Quiet output (minimal detail)"); }

ArgDef tb_arg() {
  ArgDef a = value("tb", "tb", "TB", "Output", "Traceback style: detail (default), line, no");
  a.possible_values = possible_values<TbStyle>();
  return a;
}

ArgDef show_locals_arg() {
  return flag("show_locals", "show-locals", 0, "Output",
              "Show local variables in diagnostic frames (requires --tb=detail)");
}

ArgDef keep_tmp_arg() {
  ArgDef a = value("keep_tmp", "keep-tmp", "MODE", "Output",
                   "Preserve `TempDir` contents instead of cleaning up. Bare `--keep-tmp` defaults to failed mode "
                   "(preserve on test failure only). Use `--keep-tmp=MODE` with `=` (e.g. `--keep-tmp=always`)");
  // As an OptionalValue, bare "--keep-tmp" records "failed", and only "--keep-tmp=always" attaches
  // a value. "--keep-tmp always" leaves "always" as a separate argument.
  a.kind = ArgKind::OptionalValue;
  a.missing_value = "failed";
  a.possible_values = possible_values<KeepTmpMode>();
  return a;
}

ArgDef color_arg() {
  ArgDef a = value("color", "color", "COLOR", "Output", "Color output mode: auto, always, never");
  a.possible_values = possible_values<ColorMode>();
  return a;
}

// The groups are added before run's own options, and their readers run first in
// from_arg_matches_mut.
void RunArgs::augment_args(CommandDef& cmd) {
  cmd.args.push_back(paths_arg());
  FilteringArgs::augment_args(cmd);
  FailedFilterArgs::augment_args(cmd);
  VerbosityArgs::augment_args(cmd);
  cmd.args.push_back(flag("exitfirst", "", 'x', "Execution", "Exit immediately after the first failure"));
  cmd.args.push_back(unsigned_value("maxfail", "NUM", "Execution", "Exit after N failures (0 = no limit)"));
  cmd.args.push_back(flag("serial", "serial", 0, "Execution", "Run tests serially (single process, no workers)"));
  cmd.args.push_back(flag("doctest_modules", "doctest-modules", 0, "Execution",
                          "Collect and run doctests from public Python source modules (opt-in via "
                          "`[tool.quorvel.doctest]` in pyproject.toml)"));
  ArgDef workers = value("workers", "workers", "N", "Execution",
                         "Number of parallel worker processes (\"auto\" or a positive integer)");
  workers.short_name = 'n';
  // Conflicts name ids, not option spellings, so "serial" refers to the flag with id "serial".
  workers.conflicts = {"serial"};
  // The validator only reports WorkerCount's error text. from_arg_matches_mut parses the accepted
  // text a second time to get the value.
  workers.validate = [](std::string_view text) -> std::optional<std::string> {
    auto parsed = WorkerCount::from_str(text);
    if (parsed) return std::nullopt;
    return parsed.error();
  };
  cmd.args.push_back(std::move(workers));
  ArgDef schedule =
      value("schedule", "schedule", "SCHEDULE", "Execution", "Group scheduling strategy for parallel runs");
  schedule.possible_values = possible_values<ScheduleStrategy>();
  cmd.args.push_back(std::move(schedule));
  cmd.args.push_back(
      unsigned_value("timeout", "SECS", "Execution", "Per-test timeout in seconds (overrides pyproject.toml timeout)"));
  cmd.args.push_back(unsigned_value("retries", "N", "Execution", "Retry failed tests up to N times"));
  ArgDef strict = value("strict", "strict", "MODE", "Execution",
                        "Enforce strict conventions (bare-assert, dict-parametrize, missing mark reason, "
                        "marker-without-description). Use `--strict=MODE` with `=` (e.g. `--strict=enforce`). "
                        "Bare `--strict` defaults to abort mode");
  strict.kind = ArgKind::OptionalValue;
  // Bare "--strict" records "abort"; other modes need "--strict=MODE".
  strict.missing_value = "abort";
  strict.possible_values = possible_values<StrictMode>();
  cmd.args.push_back(std::move(strict));
  cmd.args.push_back(quiet_arg());
  cmd.args.push_back(tb_arg());
  cmd.args.push_back(show_locals_arg());
  cmd.args.push_back(flag("show_internals", "show-internals", 0, "Output",
                          "Show quorvel internal frames in trace (requires --tb=detail)"));
  cmd.args.push_back(flag("tips", "tips", 0, "Output", "Expand assertions-without-messages tip list"));
  cmd.args.push_back(flag("warnings", "warnings", 0, "Output", "Expand captured Python warnings list"));
  cmd.args.push_back(color_arg());
  cmd.args.push_back(unsigned_value("durations", "N", "Output", "Show the N slowest tests at end of run"));
  cmd.args.push_back(flag("collection_profile", "collection-profile", 0, "Output",
                          "Show collection timing breakdown (prescan, Python import, fixture resolution)"));
  cmd.args.push_back(keep_tmp_arg());
  cmd.args.push_back(value("json", "json", "PATH", "Reports", "Write CTRF JSON results to PATH"));
  cmd.args.push_back(value("junit_xml", "junit-xml", "PATH", "Reports", "Write JUnit XML results to PATH"));
  cmd.args.push_back(flag("cov", "cov", 0, "Reports", "Enable coverage collection via coverage.py"));
  ArgDef cov_report = value("cov_report", "cov-report", "FORMAT", "Reports", "Coverage report format (requires --cov)");
  cov_report.possible_values = possible_values<CovReportFormat>();
  cmd.args.push_back(std::move(cov_report));
  // about is set last, overwriting any text the command already had.
  cmd.about = "Arguments for `quorvel run` (the default subcommand)";
}

Result<RunArgs, ParseError> RunArgs::from_arg_matches_mut(ArgMatches& m) {
  RunArgs r;
  for (auto& p : m.take_all("paths")) r.paths.emplace_back(std::move(p));
  auto filter = FilteringArgs::from_arg_matches_mut(m);
  if (!filter) return fail(std::move(filter).error());
  r.filter = std::move(filter).value();
  auto failed = FailedFilterArgs::from_arg_matches_mut(m);
  if (!failed) return fail(std::move(failed).error());
  r.failed_filter = *failed;
  auto verbosity = VerbosityArgs::from_arg_matches_mut(m);
  if (!verbosity) return fail(std::move(verbosity).error());
  r.verbosity = *verbosity;

  bool ok = true;
  ParseError err{};
  auto read_flag = [&](const char* id, bool& out) {
    if (!ok) return;
    auto v = take_flag(m, id);
    if (!v) {
      ok = false;
      err = std::move(v).error();
      return;
    }
    out = *v;
  };
  read_flag("exitfirst", r.exitfirst);
  r.maxfail = take_unsigned(m, "maxfail");
  read_flag("serial", r.serial);
  read_flag("doctest_modules", r.doctest_modules);
  // Text that WorkerCount::from_str refuses leaves workers unset instead of producing an error.
  if (auto w = m.take_one("workers")) {
    auto parsed = WorkerCount::from_str(*w);
    if (parsed) r.workers = *parsed;
  }
  r.schedule = take_enum<ScheduleStrategy>(m, "schedule");
  r.timeout = take_unsigned(m, "timeout");
  r.retries = take_unsigned(m, "retries");
  r.strict = take_enum<StrictMode>(m, "strict");
  read_flag("quiet", r.quiet);
  r.tb = take_enum<TbStyle>(m, "tb");
  read_flag("show_locals", r.show_locals);
  read_flag("show_internals", r.show_internals);
  read_flag("tips", r.tips);
  read_flag("warnings", r.warnings);
  r.color = take_enum<ColorMode>(m, "color");
  r.durations = take_unsigned(m, "durations");
  read_flag("collection_profile", r.collection_profile);
  r.keep_tmp = take_enum<KeepTmpMode>(m, "keep_tmp");
  if (auto v = m.take_one("json")) r.json = std::filesystem::path(*v);
  if (auto v = m.take_one("junit_xml")) r.junit_xml = std::filesystem::path(*v);
  read_flag("cov", r.cov);
  r.cov_report = take_enum<CovReportFormat>(m, "cov_report");
  if (!ok) return fail(std::move(err));
  return r;
}

// Counting -v and giving --verbose=LEVEL together are refused, whatever the counts or level.
std::optional<std::string> validate_verbosity(const VerbosityArgs& verbosity) {
  if (verbosity.verbose_count > 0 && verbosity.verbose) return std::string("use -v/-vv or --verbose=LEVEL, not both.");
  return std::nullopt;
}

std::optional<std::string> RunArgs::validate() const {
  // An absent --tb counts as detail. So --show-locals alone passes, while --show-locals --tb=line
  // is refused.
  bool tb_not_detail = tb && *tb != TbStyle::Detail;
  // The checks run in this order and only the first failing one is reported; the verbosity check
  // comes last.
  if (exitfirst && maxfail)
    return std::string("-x and --maxfail both control when to stop after failures. Use one or the other.");
  if (schedule && serial)
    return std::string("--schedule controls parallel worker ordering, which has no effect with --serial.");
  if (show_locals && tb_not_detail) return std::string("--show-locals requires --tb=detail.");
  if (show_internals && tb_not_detail) return std::string("--show-internals requires --tb=detail.");
  if (cov_report && !cov) return std::string("--cov-report requires --cov.");
  return validate_verbosity(verbosity);
}

}  // namespace quorvel::config::cli
