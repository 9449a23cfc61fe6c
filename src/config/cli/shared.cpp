/*
 * Defines the option groups that several subcommands share and the small readers that take typed
 * values out of a parse result. Each group's augment_args appends argument definitions to a
 * command, and its from_arg_matches_mut later takes the values back out under the same ids, so the
 * ids in the two must stay equal. check_unsigned supplies the error text for an unsigned option
 * while parsing, which lets take_unsigned read such a value afterwards without an error path of
 * its own.
 */
#include "config/cli/shared.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::config::cli {

// An empty result from m.flag becomes a MissingRequiredArgument error naming the id, so reading a
// flag under an id the command lacks fails instead of reading as false.
Result<bool, ParseError> take_flag(ArgMatches& m, const std::string& id) {
  auto v = m.flag(id);
  if (!v)
    return fail(ParseError{ErrorKind::MissingRequiredArgument,
                           fmt::format("the following required argument was not provided: {}", id)});
  return *v;
}

// An absent option gives nullopt, and so does present text that parse_unsigned_decimal rejects;
// the two cases are only told apart when check_unsigned has already refused bad text during
// parsing.
std::optional<std::uint64_t> take_unsigned(ArgMatches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return std::nullopt;
  return parse_unsigned_decimal(*v);
}

// Picks one of two messages. "99999999999999999999" is all digits but exceeds 64 bits, so it gets
// "number too large to fit in target type"; "12a" or "-1" gets "expected a non-negative decimal
// integer".
std::optional<std::string> check_unsigned(std::string_view text) {
  if (parse_unsigned_decimal(text)) return std::nullopt;
  // The bool from the '+' test offsets begin by 0 or 1 to skip a leading sign. For "+" alone the
  // range is empty and all_of is true, which is why the next line excludes "+" separately.
  bool digits = !text.empty() && std::all_of(text.begin() + (text.front() == '+'), text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
  if (digits && text != "+") return std::string("number too large to fit in target type");
  return std::string("expected a non-negative decimal integer");
}

void FilteringArgs::augment_args(CommandDef& cmd) {
  cmd.args.insert(
      cmd.args.end(),
      {
          ArgDef{
              .id = "expression",
              .short_name = 'E',
              .value_name = "EXPR",
              .help = "Filter tests using the query DSL expression (e.g. \"name(foo) & mark(slow)\")",
              .heading = "Filtering",
              .kind = ArgKind::Value,
          },
          ArgDef{
              .id = "affected",
              .long_name = "affected",
              .value_name = "REF",
              .help = "Run only tests affected by git changes (default ref from `affected_base` config, or HEAD)",
              .heading = "Filtering",
              .kind = ArgKind::OptionalValue,
              .missing_value = "",
          },
      });
}

// The ids read here must match those added in augment_args.
Result<FilteringArgs, ParseError> FilteringArgs::from_arg_matches_mut(ArgMatches& m) {
  FilteringArgs out;
  out.expression = m.take_one("expression");
  out.affected = m.take_one("affected");
  return out;
}

// The conflicts cover every pair among --failed, --lf and --ff, so the parser refuses any two
// together and at most one arrives at from_arg_matches_mut.
void FailedFilterArgs::augment_args(CommandDef& cmd) {
  cmd.args.insert(
      cmd.args.end(),
      {
          ArgDef{
              .id = "failed",
              .long_name = "failed",
              .value_name = "MODE",
              .help = "Failed-test mode: \"only\" runs just failures, \"first\" runs failures before the rest",
              .heading = "Filtering",
              .kind = ArgKind::Value,
              .possible_values = possible_values<FailedMode>(),
          },
          ArgDef{
              .id = "lf",
              .long_name = "lf",
              .help = "Shorthand for --failed=only (run only previously-failed tests)",
              .heading = "Filtering",
              .conflicts = {"failed"},
          },
          ArgDef{
              .id = "ff",
              .long_name = "ff",
              .help = "Shorthand for --failed=first (run failed tests first, then the rest)",
              .heading = "Filtering",
              .conflicts = {"failed", "lf"},
          },
      });
}

// A failed flag read is returned at once, so an error on lf stops before ff is read. The three
// fields are stored as given; this reader does not fold lf or ff into failed.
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

// -v is counted and --verbose takes an optional level, with "detailed" when given bare; both are
// stored separately and nothing here combines them.
void VerbosityArgs::augment_args(CommandDef& cmd) {
  cmd.args.insert(cmd.args.end(),
                  {
                      ArgDef{
                          .id = "verbose_count",
                          .short_name = 'v',
                          .help = "Short-form verbosity (-v = detailed, -vv = full)",
                          .heading = "Output",
                          .kind = ArgKind::Count,
                      },
                      ArgDef{
                          .id = "verbose",
                          .long_name = "verbose",
                          .value_name = "LEVEL",
                          .help = "Explicit verbosity level (--verbose, --verbose=detailed, --verbose=full)",
                          .heading = "Output",
                          .kind = ArgKind::OptionalValue,
                          .missing_value = "detailed",
                          .possible_values = possible_values<Verbosity>(),
                      },
                  });
}

Result<VerbosityArgs, ParseError> VerbosityArgs::from_arg_matches_mut(ArgMatches& m) {
  VerbosityArgs out;
  // The count saturates: more than 255 occurrences read as 255.
  out.verbose_count = static_cast<std::uint8_t>(std::min<std::size_t>(m.count("verbose_count"), 255));
  out.verbose = take_enum<Verbosity>(m, "verbose");
  return out;
}

}  // namespace quorvel::config::cli
