/*
 * Declares the optional NAME positional of `inspect` plus the shared filter groups, and reads them
 * back from the parse result in the same order. It returns the first error that a shared group
 * reports. An absent NAME leaves name empty.
 */
#include "config/cli/inspect.h"

namespace quorvel::config::cli {

void InspectArgs::augment_args(CommandDef& cmd) {
  ArgDef name;
  name.id = "name";
  name.kind = ArgKind::Positional;
  name.value_name = "NAME";
  name.help = "Jump directly to a node by name";
  cmd.args.push_back(std::move(name));
  FilteringArgs::augment_args(cmd);
  FailedFilterArgs::augment_args(cmd);
}

Result<InspectArgs, ParseError> InspectArgs::from_arg_matches_mut(ArgMatches& m) {
  InspectArgs i;
  i.name = m.take_one("name");
  auto filter = FilteringArgs::from_arg_matches_mut(m);
  if (!filter) return fail(std::move(filter).error());
  i.filter = std::move(filter).value();
  auto failed = FailedFilterArgs::from_arg_matches_mut(m);
  if (!failed) return fail(std::move(failed).error());
  i.failed_filter = *failed;
  return i;
}

}  // namespace quorvel::config::cli
