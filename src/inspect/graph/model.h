#pragma once
// The suite as a graph of fixtures, tests, marks, conftest files and plugins. Links are
// indexes into the graph's lists; a graph is replaced whole when it is rebuilt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/entry.h"

namespace quorvel::inspect::graph {

enum class NodeKind : std::uint8_t { Fixture = 0, Test = 1, Mark = 2, Conftest = 3, Plugin = 4 };

/// The one-letter tag of a kind: "F", "T", "M", "C" or "P".
std::string_view kind_tag(NodeKind kind);
/// The lower-case word of a kind: "fixture", "test", "mark", "conftest" or "plugin".
std::string_view kind_word(NodeKind kind);

struct NodeRef {
  std::uint32_t index = 0;
  NodeKind kind = NodeKind::Fixture;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

struct FixtureNode {
  std::optional<std::uint32_t> conftest;
  std::optional<std::uint32_t> plugin;
  std::string name;
  std::string binding = "fixture";
  std::string scope = "function";
  std::string source;
  std::string description;
  std::vector<NodeRef> consumers;
  bool autouse = false;
  bool is_async = false;
};

struct TestNode {
  std::string name;
  std::vector<std::uint32_t> siblings;
  std::vector<std::uint32_t> fixtures;
  std::vector<std::uint32_t> marks;
  std::optional<std::string> param;
  std::uint32_t param_count = 0;
  bool is_async = false;
};

struct MarkNode {
  std::string name;
  std::vector<std::uint32_t> tests;
};

struct ConftestNode {
  std::string path;
  std::vector<std::uint32_t> fixtures;
};

struct PluginNode {
  std::string name;
  std::vector<std::string> protocols;
  std::vector<std::uint32_t> fixtures;
};

struct BrokenEdge {
  std::string name;
  std::string label;
  NodeRef from;
};

struct InspectGraph {
  std::vector<FixtureNode> fixtures;
  std::vector<TestNode> tests;
  std::vector<MarkNode> marks;
  std::vector<ConftestNode> conftests;
  std::vector<PluginNode> plugins;
  std::vector<BrokenEdge> broken_edges;

  /// Every node: the tests, then fixtures, marks, conftests and plugins, each in index order.
  static std::vector<NodeRef> all_node_refs(const InspectGraph& graph);
  /// The number of nodes of all kinds.
  static std::size_t node_count(const InspectGraph& graph);
  /// Whether the reference names a node of this graph (a reference kept across a refresh may not).
  static bool contains(const InspectGraph& graph, NodeRef node);
  /// The display name (a conftest's path); empty for a reference outside the graph.
  static std::string_view node_name(const InspectGraph& graph, NodeRef node);
  /// The fields the search evaluates: "name", and for a test also "mark".
  static query::QueryEntry node_query_entry(const InspectGraph& graph, NodeRef node);
  /// Makes fixture sources, test names and conftest paths under `root` relative to it.
  static void relativize_paths(InspectGraph& graph, std::string_view root);
};

}  // namespace quorvel::inspect::graph

template <>
struct std::hash<quorvel::inspect::graph::NodeRef> {
  std::size_t operator()(const quorvel::inspect::graph::NodeRef& r) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(r.kind) << 32) | r.index);
  }
};
