#include "config/cli/shared.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::config::cli {

Result<bool, ParseError> take_flag(ArgMatches& m, const std::string& id) {
  auto v = m.flag(id);
  if (!v)
    return fail(ParseError{ErrorKind::MissingRequiredArgument,
                           fmt::format("the following required argument was not provided: {}", id)});
  return *v;
}

std::optional<std::uint64_t> take_unsigned(ArgMatches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return std::nullopt;
  return parse_unsigned_decimal(*v);
}

std::optional<std::string> check_unsigned(std::string_view text) {
  if (parse_unsigned_decimal(text)) return std::nullopt;
  bool digits = !text.empty() && std::all_of(text.begin() + (text.front() == '+'), text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
  if (digits && text != "+") return std::string("number too large to fit in target type");
  return std::string("expected a non-negative decimal integer");
}

void FilteringArgs::augment_args(CommandDef& cmd) {
  ArgDef expression;
  expression.id = "expression";
  expression.short_name = 'E';
  expression.value_name = "EXPR";
  expression.kind = ArgKind::Value;
  expression.heading = "Filtering";
  expression.help = "Filter tests using the query DSL expression (e.g. \"name(foo) & mark(slow)\")";
  cmd.args.push_back(std::move(expression));

  ArgDef affected;
  affected.id = "affected";
  affected.long_name = "affected";
  affected.value_name = "REF";
  affected.kind = ArgKind::OptionalValue;
  affected.missing_value = "";
  affected.heading = "Filtering";
  affected.help = "Run only tests affected by git changes (default ref from `affected_base` config, or HEAD)";
  cmd.args.push_back(std::move(affected));
}

Result<FilteringArgs, ParseError> FilteringArgs::from_arg_matches_mut(ArgMatches& m) {
  FilteringArgs out;
  out.expression = m.take_one("expression");
  out.affected = m.take_one("affected");
  return out;
}

void FailedFilterArgs::augment_args(CommandDef& cmd) {
  ArgDef failed;
  failed.id = "failed";
  failed.long_name = "failed";
  failed.value_name = "MODE";
  failed.kind = ArgKind::Value;
  failed.possible_values = possible_values<FailedMode>();
  failed.heading = "Filtering";
  failed.help = "Failed-test mode: \"only\" runs just failures, \"first\" runs failures before the rest";
  cmd.args.push_back(std::move(failed));

  ArgDef lf;
  lf.id = "lf";
  lf.long_name = "lf";
  lf.conflicts = {"failed"};
  lf.heading = "Filtering";
  lf.help = "Shorthand for --failed=only (run only previously-failed tests)";
  cmd.args.push_back(std::move(lf));

  ArgDef ff;
  ff.id = "ff";
  ff.long_name = "ff";
  ff.conflicts = {"failed", "lf"};
  ff.heading = "Filtering";
  ff.help = "Shorthand for --failed=first (run failed tests first, then the rest)";
  cmd.args.push_back(std::move(ff));
}

Result<FailedFilterArgs, ParseError> FailedFilterArgs::from_arg_matches_mut(ArgMatches& m) {
  FailedFilterArgs out;
  out.failed = take_enum<FailedMode>(m, "failed");
  auto lf = take_flag(m, "lf");
  if (!lf) return fail(std::move(lf).error());
  auto ff = take_flag(m, "ff");
  if (!ff) return fail(std::move(ff).error());
  out.lf = *lf;
  out.ff = *ff;
  return out;
}

void VerbosityArgs::augment_args(CommandDef& cmd) {
  ArgDef count;
  count.id = "verbose_count";
  count.short_name = 'v';
  count.kind = ArgKind::Count;
  count.heading = "Output";
  count.help = "Short-form verbosity (-v = detailed, -vv = full)";
  cmd.args.push_back(std::move(count));

  ArgDef verbose;
  verbose.id = "verbose";
  verbose.long_name = "verbose";
  verbose.value_name = "LEVEL";
  verbose.kind = ArgKind::OptionalValue;
  verbose.missing_value = "detailed";
  verbose.possible_values = possible_values<Verbosity>();
  verbose.heading = "Output";
  verbose.help = "Explicit verbosity level (--verbose, --verbose=detailed, --verbose=full)";
  cmd.args.push_back(std::move(verbose));
}

Result<VerbosityArgs, ParseError> VerbosityArgs::from_arg_matches_mut(ArgMatches& m) {
  VerbosityArgs out;
  // The count saturates: more than 255 occurrences read as 255.
  out.verbose_count = static_cast<std::uint8_t>(std::min<std::size_t>(m.count("verbose_count"), 255));
  out.verbose = take_enum<Verbosity>(m, "verbose");
  return out;
}

}  // namespace quorvel::config::cli
