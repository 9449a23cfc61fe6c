#pragma once
// The predicates of the query language: which resources take each one, whether answering it
// needs the Python half, and the line `query --help` shows for it. Validation, the choice to
// start Python and the help all read this one table, so they cannot drift apart. It sits below
// the query language because the command line prints it before any query code runs.

#include <array>
#include <string_view>

namespace quorvel::config {

/// Resource sets, one bit per resource kind in the order of `ResourceKind`.
inline constexpr unsigned kOnTests = 1u << 0;
inline constexpr unsigned kOnFixtures = 1u << 1;
inline constexpr unsigned kOnMarks = 1u << 2;
inline constexpr unsigned kOnPlugins = 1u << 3;
inline constexpr unsigned kOnAll = kOnTests | kOnFixtures | kOnMarks | kOnPlugins;

struct QueryPredicate {
  std::string_view name;
  /// The resources whose expressions may use it.
  unsigned resources;
  /// Python fills the field it reads, so answering it starts a fixture session.
  bool needs_python;
  std::string_view help;
};

/// In documented order: a resource's predicates are these, in this order, filtered by it.
inline constexpr std::array<QueryPredicate, 9> kQueryPredicates{{
    {"name", kOnAll, false, "Primary identifier match"},
    {"source", kOnTests | kOnFixtures, false, "Source file path match"},
    {"mark", kOnTests, false, "Has matching mark"},
    {"shared", kOnFixtures, true, "Is shared fixture"},
    {"autouse", kOnFixtures, true, "Is autouse fixture"},
    {"async", kOnTests | kOnFixtures, false, "Is async"},
    {"uses", kOnTests | kOnFixtures, true, "Uses matching fixture"},
    {"used_in", kOnMarks, false, "Used in matching test file"},
    {"protocol", kOnPlugins, true, "Implements protocol"},
}};

/// The table's row for `name`, or null for a name the language does not know.
constexpr const QueryPredicate* find_query_predicate(std::string_view name) noexcept {
  for (const auto& p : kQueryPredicates)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace quorvel::config
