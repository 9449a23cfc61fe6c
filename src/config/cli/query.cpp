/*
 * Defines the arguments of `query` and of `fixtures`, and reads a parse result back into QueryArgs
 * and FixturesArgs. The ids added by augment_args must match the ids that from_arg_matches_mut
 * takes out of the matches, which empties those entries as it reads. The after-help of `query`
 * joins fixed text with a predicate list generated from kQueryPredicates, and is built once and
 * reused.
 */
#include "config/cli/query.h"

#include <fmt/format.h>

#include "config/cli/run.h"
#include "config/cli/shared.h"
#include "config/query_predicates.h"

namespace quorvel::config::cli {

namespace {

// Fixed text that comes before the generated predicate list in the after-help.
constexpr std::string_view kResourcesHelp = "RESOURCES:\n"
                                            "  tests      Test functions (instant)\n"
                                            "  fixtures   Registered fixtures (requires Python)\n"
                                            "  marks      Mark decorators (instant)\n"
                                            "  plugins    Registered plugins (requires Python)\n"
                                            "\n";

constexpr std::string_view kMatchersAndExamplesHelp =
    "\n"
    "MATCHERS:\n"
    "  name(foo)       Contains 'foo' (default)\n"
    "  name(=exact)    Exact match\n"
    "  name(~partial)  Explicit contains\n"
    "  name(/re.*/)    Regex match\n"
    "\n"
    "EXAMPLES:\n"
    "  quorvel query tests                        List all tests\n"
    "  quorvel query tests -E 'mark(slow)'        Tests marked @slow\n"
    "  quorvel query tests -E 'async() & !mark(skip)'\n"
    "  quorvel query fixtures -E 'shared()'\n"
    "  quorvel query tests --fzf                  Interactive fuzzy finder\n"
    "  quorvel query tests --detail test_foo      Show details for test_foo\n"
    "  quorvel query tests --jsonl                JSON lines output\n"
    "  quorvel query tests --count                Just the count";

/// One line per predicate of the query language, with the resources that take it.
std::string predicates_help() {
  // Each predicate's resource mask is decoded bit by bit: bit i names words[i] of the ResourceKind
  // word list, so a mask with bits 0 and 2 lists words[0] and words[2] joined by ", ". A mask
  // equal to kOnAll prints "all resources" instead.
  std::string out = "PREDICATES:\n";
  for (const auto& p : kQueryPredicates) {
    std::string resources;
    if (p.resources == kOnAll) {
      resources = "all resources";
    } else {
      const auto& words = EnumWords<decltype(QueryArgs::resource)>::words;
      for (std::size_t bit = 0; bit < words.size(); ++bit) {
        if (!(p.resources & (1u << bit))) continue;
        if (!resources.empty()) resources += ", ";
        resources += words[bit].word;
      }
    }
    // The name with "()" is padded to 11 columns and the help to 33. fmt padding never truncates,
    // so longer text pushes the bracketed resources to the right.
    out += fmt::format("  {:<11}{:<33}[{}]\n", fmt::format("{}()", p.name), p.help, resources);
  }
  return out;
}

}  // namespace

// The function-local static is built on the first call, with initialisation guaranteed once even
// under concurrent first calls; every later call returns the same reference.
const std::string& query_after_help() {
  static const std::string text =
      std::string(kResourcesHelp) + predicates_help() + std::string(kMatchersAndExamplesHelp);
  return text;
}

namespace {

// The long name equals the id, so an id passed here must also be a valid option spelling, such as
// "fzf". The kind stays Flag unless the caller changes it, as detail does.
ArgDef query_flag(std::string id, std::string help) {
  ArgDef a;
  // long_name copies id before the next line moves from it; swapping the two lines would leave
  // long_name empty.
  a.long_name = id;
  a.id = std::move(id);
  a.help = std::move(help);
  return a;
}

// The id "paths" must match the take_all calls in both readers below.
ArgDef query_paths() {
  ArgDef a;
  a.id = "paths";
  a.kind = ArgKind::PositionalList;
  a.value_name = "PATHS";
  a.help = "Paths to test files or directories";
  return a;
}

}  // namespace

void QueryArgs::augment_args(CommandDef& cmd) {
  ArgDef resource;
  resource.id = "resource";
  resource.kind = ArgKind::Positional;
  resource.required = true;
  resource.value_name = "RESOURCE";
  resource.help = "Resource type to query";
  // The allowed words come from ResourceKind, the same enum whose word list predicates_help uses
  // to name resources.
  resource.possible_values = possible_values<ResourceKind>();
  cmd.args.push_back(std::move(resource));

  ArgDef expression;
  expression.id = "expression";
  expression.short_name = 'E';
  expression.kind = ArgKind::Value;
  expression.value_name = "EXPR";
  expression.help = "Filter expression (DSL)";
  cmd.args.push_back(std::move(expression));

  cmd.args.push_back(query_flag("fzf", "Interactive fuzzy finder"));
  ArgDef detail = query_flag("detail", "Show a single-item detail card for the given identifier");
  detail.kind = ArgKind::Value;
  detail.value_name = "ID";
  cmd.args.push_back(std::move(detail));
  cmd.args.push_back(query_flag("jsonl", "Output results as JSON lines (one object per entry)"));
  cmd.args.push_back(query_flag("count", "Show only the count"));
  cmd.args.push_back(query_flag("tree", "Show fixture dependency tree (fixtures only)"));
  cmd.args.push_back(color_arg());
  cmd.args.push_back(query_paths());
  // Assigning after_help replaces any after-help the command already had.
  cmd.after_help = query_after_help();
}

// If resource cannot be read, the error is built here as plain text without a usage line.
Result<QueryArgs, ParseError> QueryArgs::from_arg_matches_mut(ArgMatches& m) {
  QueryArgs q;
  auto resource = take_enum<ResourceKind>(m, "resource");
  if (!resource)
    return fail(
        ParseError{ErrorKind::MissingRequiredArgument, "the following required argument was not provided: resource"});
  q.resource = *resource;
  q.expression = m.take_one("expression");
  // A one-element loop that reads fzf in the same way as the later flag group; the first take_flag
  // error is returned immediately.
  for (auto [id, field] : {std::pair{"fzf", &q.fzf}}) {
    auto v = take_flag(m, id);
    if (!v) return fail(std::move(v).error());
    *field = *v;
  }
  q.detail = m.take_one("detail");
  for (auto [id, field] : {std::pair{"jsonl", &q.jsonl}, std::pair{"count", &q.count}, std::pair{"tree", &q.tree}}) {
    auto v = take_flag(m, id);
    if (!v) return fail(std::move(v).error());
    *field = *v;
  }
  q.color = take_enum<ColorMode>(m, "color");
  // Paths keep command-line order.
  for (auto& p : m.take_all("paths")) q.paths.emplace_back(std::move(p));
  return q;
}

void FixturesArgs::augment_args(CommandDef& cmd) { cmd.args.push_back(query_paths()); }

Result<FixturesArgs, ParseError> FixturesArgs::from_arg_matches_mut(ArgMatches& m) {
  FixturesArgs f;
  for (auto& p : m.take_all("paths")) f.paths.emplace_back(std::move(p));
  return f;
}

}  // namespace quorvel::config::cli
