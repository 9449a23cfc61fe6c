#pragma once
// Builds the inspector's graph from flat query entries, in two stages: tests and marks from
// static analysis, then fixtures, plugins and test-to-fixture links from the Python half,
// added to a builder seeded with the first graph.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inspect/graph/model.h"
#include "query/entry.h"

namespace quorvel::inspect::graph {

class GraphBuilder {
 public:
  GraphBuilder() = default;
  /// Takes the graph and indexes its nodes by name.
  static GraphBuilder from_graph(InspectGraph graph);

  void add_test_entries(const std::vector<query::QueryEntry>& entries);
  void add_mark_entries(const std::vector<query::QueryEntry>& entries);
  void add_fixture_entries(const std::vector<query::QueryEntry>& entries);
  void add_plugin_entries(const std::vector<query::QueryEntry>& entries);
  /// Links tests to the fixtures they use. Test ids under `root` are made relative first; a
  /// parametrised case id that names no test falls back to its test function's id, since the
  /// static tier lists each test function once.
  void add_fixture_dep_entries(const std::vector<query::QueryEntry>& entries, std::string_view root);
  /// Marks of tests, fixture files, fixture plugins and parametrised siblings.
  void resolve_edges();
  InspectGraph build() &&;

 private:
  using Index = std::unordered_map<std::string, std::uint32_t, query::TextHash, std::equal_to<>>;
  InspectGraph graph_;
  Index fixtures_, tests_, marks_, conftests_, plugins_;
  /// By test index, so that marks created on demand get their indexes in test order.
  std::map<std::uint32_t, std::vector<std::string>> pending_marks_;
};

}  // namespace quorvel::inspect::graph
