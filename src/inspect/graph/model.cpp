/*
 * Implements the graph's lookups by kind and the rewriting of paths relative to a root. Each query
 * switches on NodeKind to pick the matching list and checks the reference against that list's size
 * before reading, so a stale reference gives false, an empty name, or an entry holding only an
 * empty name. Path rewriting strips the root only when it ends at a component boundary, and leaves
 * any other path as it was.
 */
#include "inspect/graph/model.h"

namespace quorvel::inspect::graph {
namespace {

// The part of `text` after `root` when the path begins with all of root's components.
std::optional<std::string> strip_root(std::string_view text, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Trailing slashes were trimmed above, but never the last character, so "/a/b/" becomes "/a/b"
  // while "/" stays "/"; an empty root matches nothing.
  if (root.empty() || text.substr(0, root.size()) != root) return std::nullopt;
  std::string_view rest = text.substr(root.size());
  // Root "/" already consumed the separator, so "/x/y" gives "x/y".
  if (root == "/") return std::string(rest);
  // A text equal to the root becomes the empty string.
  if (rest.empty()) return std::string();
  // The prefix ended inside a component: root "/a/b" against "/a/bc/t.py" gives nullopt, not
  // "c/t.py".
  if (rest.front() != '/') return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

void relativize(std::string& text, std::string_view root) {
  // A path not under the root is kept unchanged.
  if (auto rest = strip_root(text, root)) text = std::move(*rest);
}

}  // namespace

std::string_view kind_tag(NodeKind kind) {
  switch (kind) {
    case NodeKind::Fixture: return "F";
    case NodeKind::Test: return "T";
    case NodeKind::Mark: return "M";
    case NodeKind::Conftest: return "C";
    case NodeKind::Plugin: return "P";
  }
  // Reached only for a value outside the five enumerators, which a cast to NodeKind can produce.
  return "?";
}

std::string_view kind_word(NodeKind kind) {
  switch (kind) {
    case NodeKind::Fixture: return "fixture";
    case NodeKind::Test: return "test";
    case NodeKind::Mark: return "mark";
    case NodeKind::Conftest: return "conftest";
    case NodeKind::Plugin: return "plugin";
  }
  return "node";
}

std::vector<NodeRef> InspectGraph::all_node_refs(const InspectGraph& g) {
  std::vector<NodeRef> out;
  // Reserves the exact total, since each kind adds one reference per element of its list.
  out.reserve(node_count(g));
  auto add = [&](std::size_t n, NodeKind k) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(NodeRef{static_cast<std::uint32_t>(i), k});
  };
  add(g.tests.size(), NodeKind::Test);
  add(g.fixtures.size(), NodeKind::Fixture);
  add(g.marks.size(), NodeKind::Mark);
  add(g.conftests.size(), NodeKind::Conftest);
  add(g.plugins.size(), NodeKind::Plugin);
  return out;
}

std::size_t InspectGraph::node_count(const InspectGraph& g) {
  return g.tests.size() + g.fixtures.size() + g.marks.size() + g.conftests.size() + g.plugins.size();
}

bool InspectGraph::contains(const InspectGraph& g, NodeRef node) {
  switch (node.kind) {
    case NodeKind::Fixture: return node.index < g.fixtures.size();
    case NodeKind::Test: return node.index < g.tests.size();
    case NodeKind::Mark: return node.index < g.marks.size();
    case NodeKind::Conftest: return node.index < g.conftests.size();
    case NodeKind::Plugin: return node.index < g.plugins.size();
  }
  return false;
}

std::string_view InspectGraph::node_name(const InspectGraph& g, NodeRef node) {
  if (!contains(g, node)) return {};
  switch (node.kind) {
    case NodeKind::Fixture: return g.fixtures[node.index].name;
    case NodeKind::Test: return g.tests[node.index].name;
    case NodeKind::Mark: return g.marks[node.index].name;
    case NodeKind::Conftest: return g.conftests[node.index].path;
    case NodeKind::Plugin: return g.plugins[node.index].name;
  }
  return {};
}

query::QueryEntry InspectGraph::node_query_entry(const InspectGraph& g, NodeRef node) {
  query::QueryEntry e;
  e.set("name", std::string(node_name(g, node)));
  // Other kinds, and tests outside the graph, carry only "name".
  if (node.kind == NodeKind::Test && contains(g, node)) {
    std::string marks;
    for (auto m : g.tests[node.index].marks) {
      // Mark indexes past the mark list are skipped rather than read.
      if (m >= g.marks.size()) continue;
      // Joins the names with commas and no spaces: marks "slow" and "db" give "slow,db".
      if (!marks.empty()) marks += ',';
      marks += g.marks[m].name;
    }
    e.set("mark", std::move(marks));
  }
  return e;
}

void InspectGraph::relativize_paths(InspectGraph& g, std::string_view root) {
  // With an empty root nothing is rewritten.
  if (root.empty()) return;
  for (auto& f : g.fixtures) relativize(f.source, root);
  for (auto& t : g.tests) relativize(t.name, root);
  for (auto& c : g.conftests) relativize(c.path, root);
}

}  // namespace quorvel::inspect::graph
