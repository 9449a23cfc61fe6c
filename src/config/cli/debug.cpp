/*
 * Builds the options of the `debug` command and reads them back from a parse result. augment_args
 * appends arguments in help order and lets the shared FilteringArgs, FailedFilterArgs and
 * VerbosityArgs groups add their own. from_arg_matches_mut takes values by the same ids and
 * returns the first error that a flag or a shared group reports. validate runs only the verbosity
 * check.
 */
#include "config/cli/debug.h"

#include "config/cli/run.h"

namespace quorvel::config::cli {

void DebugArgs::augment_args(CommandDef& cmd) {
  cmd.args.push_back(paths_arg());
  ArgDef always;
  always.id = "always";
  always.long_name = "always";
  always.help = "Start the debugger before every test (not just on failure)";
  cmd.args.push_back(std::move(always));
  // The shared groups register their own ids, so from_arg_matches_mut has to read each group with
  // that group's matching reader.
  FilteringArgs::augment_args(cmd);
  FailedFilterArgs::augment_args(cmd);
  VerbosityArgs::augment_args(cmd);
  cmd.args.push_back(quiet_arg());
  cmd.args.push_back(tb_arg());
  cmd.args.push_back(show_locals_arg());
  cmd.args.push_back(keep_tmp_arg());
  cmd.args.push_back(color_arg());
}

Result<DebugArgs, ParseError> DebugArgs::from_arg_matches_mut(ArgMatches& m) {
  DebugArgs d;
  // take_all removes the entry and returns an empty list when it is absent, so giving no paths is
  // not an error.
  for (auto& p : m.take_all("paths")) d.paths.emplace_back(std::move(p));
  auto always = take_flag(m, "always");
  if (!always) return fail(std::move(always).error());
  d.always = *always;
  auto filter = FilteringArgs::from_arg_matches_mut(m);
  if (!filter) return fail(std::move(filter).error());
  d.filter = std::move(filter).value();
  auto failed = FailedFilterArgs::from_arg_matches_mut(m);
  if (!failed) return fail(std::move(failed).error());
  d.failed_filter = *failed;
  auto verbosity = VerbosityArgs::from_arg_matches_mut(m);
  if (!verbosity) return fail(std::move(verbosity).error());
  d.verbosity = *verbosity;
  auto quiet = take_flag(m, "quiet");
  if (!quiet) return fail(std::move(quiet).error());
  d.quiet = *quiet;
  // Enum options come back as optionals: no error path here, an absent option leaves the field
  // empty.
  d.tb = take_enum<TbStyle>(m, "tb");
  auto show_locals = take_flag(m, "show_locals");
  if (!show_locals) return fail(std::move(show_locals).error());
  d.show_locals = *show_locals;
  d.keep_tmp = take_enum<KeepTmpMode>(m, "keep_tmp");
  d.color = take_enum<ColorMode>(m, "color");
  return d;
}

std::optional<std::string> DebugArgs::validate() const { return validate_verbosity(verbosity); }

}  // namespace quorvel::config::cli
