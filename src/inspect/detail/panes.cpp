/*
 * Turns one graph node into terminal lines: the full listing for a detail screen's left pane, a
 * shorter preview that shows at most three links per section, and the ordered list of linked nodes
 * a detail screen lets the user select. Each entry point first checks the node with
 * InspectGraph::contains and answers with the stale line or an empty list, so a reference kept
 * across a refresh never indexes the node vectors. The render functions share the small line
 * builders defined here. collect_selectable_edges fixes the row order that edge_node_at,
 * selectable_edge_count and the drawing code's "Related" rows all index into.
 */
#include "inspect/detail/panes.h"

#include <fmt/format.h>

#include "inspect/term/buffer.h"

namespace quorvel::inspect::detail {

using graph::InspectGraph;
using graph::NodeKind;
using graph::NodeRef;
using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

const Style kGray{Color::DarkGray};
const Style kCyan{Color::Cyan};
const Style kYellow{Color::Yellow};

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

// The graph stores most links as bare indexes, so the caller supplies the kind, and it must match
// the vector the indexes point into (test fixtures are fixture indexes, mark tests are test
// indexes, and so on).
std::vector<NodeRef> refs(const std::vector<std::uint32_t>& indexes, NodeKind kind) {
  std::vector<NodeRef> out;
  out.reserve(indexes.size());
  for (auto i : indexes) out.push_back(NodeRef{i, kind});
  return out;
}

// Appends one connection line per node, in the given order, with the node's kind tag and name.
void connections(Lines& out, const InspectGraph& g, const std::vector<NodeRef>& nodes) {
  for (auto n : nodes) out.push_back(connection_line(graph::kind_tag(n.kind), InspectGraph::node_name(g, n)));
}

// An empty line, the header, then the section's lines; nothing when it has none.
void section(Lines& out, std::string_view title, Lines body) {
  if (body.empty()) return;
  // The blank line separates the section from whatever came before it, including the field lines.
  out.emplace_back();
  out.push_back(section_header(title));
  for (auto& l : body) out.push_back(std::move(l));
}

// Builds a standalone Lines value so the result can be handed by value to section, which moves its
// lines out.
Lines connection_lines(const InspectGraph& g, const std::vector<NodeRef>& nodes) {
  Lines l;
  connections(l, g, nodes);
  return l;
}

}  // namespace

Line field_line(std::string_view label, std::string_view value) {
  return Line({Span{fmt::format("  {}: ", label), Style{Color::DarkGray, Color::Default, true}},
               Span{std::string(value), Style{Color::White}}});
}

Line connection_line(std::string_view tag, std::string_view name) {
  return Line({Span{"    ", {}}, Span{std::string(tag), kCyan}, Span{fmt::format(" {}", name), {}}});
}

Line broken_edge_line(std::string_view name, std::string_view label) {
  return Line({Span{"    ", {}}, Span{"!", kYellow}, Span{fmt::format(" {}", name), {}},
               Span{fmt::format(" ({}, unresolved)", label), kYellow}});
}

Line section_header(std::string_view title) {
  return Line({Span{fmt::format("  {}", title), Style{Color::Yellow, Color::Default, true}}});
}

Line title_line(const InspectGraph& g, NodeRef node) {
  return Line({Span{std::string(graph::kind_tag(node.kind)), kCyan},
               Span{fmt::format(" {}", InspectGraph::node_name(g, node)), {}}});
}

Line stale_line() { return Line::raw("  (no longer in the suite)", kGray); }

// The connection lines stop at min(nodes.size(), max), but the "more" tail is worked out from
// `count`. With 5 consumers and max 3 this gives three connection lines and "  · · · 2 more"; with
// exactly 3 there is no tail.
void preview_edges(Lines& out, const std::vector<NodeRef>& nodes, std::size_t count, const InspectGraph& g,
                   std::size_t max) {
  for (std::size_t i = 0; i < nodes.size() && i < max; ++i)
    out.push_back(connection_line(graph::kind_tag(nodes[i].kind), InspectGraph::node_name(g, nodes[i])));
  if (count > max)
    out.push_back(Line::raw(fmt::format("  · · · {} more", count - max), Style{Color::DarkGray, Color::Default, true}));
}

// Scans every broken edge in the graph on each call and keeps those that start at `node`, in graph
// order. An empty result means the node has no unresolved links.
std::vector<graph::BrokenEdge> broken_edges_for(const InspectGraph& g, NodeRef node) {
  std::vector<graph::BrokenEdge> out;
  for (const auto& e : g.broken_edges)
    if (e.from == node) out.push_back(e);
  return out;
}

Lines render_detail(const InspectGraph& g, NodeRef node) {
  Lines out;
  // Every indexing of g.tests, g.fixtures and the other vectors below depends on this check.
  if (!InspectGraph::contains(g, node)) return {stale_line()};
  out.push_back(title_line(g, node));
  // A blank line between the title and the field lines.
  out.emplace_back();
  switch (node.kind) {
    case NodeKind::Test: {
      const auto& t = g.tests[node.index];
      out.push_back(field_line("async", yes_no(t.is_async)));
      // Only tests whose name carried a parametrised case part get a param, so only those show the
      // two case fields.
      if (t.param) {
        out.push_back(field_line("param_id", *t.param));
        out.push_back(field_line("param_count", std::to_string(t.param_count)));
      }
      Lines deps = connection_lines(g, refs(t.fixtures, NodeKind::Fixture));
      // Unresolved dependencies go into the same section after the resolved fixtures, so the
      // section still appears when a test only has unresolved ones.
      for (const auto& e : broken_edges_for(g, node)) deps.push_back(broken_edge_line(e.name, e.label));
      section(out, "Fixture Dependencies", std::move(deps));
      section(out, "Marks", connection_lines(g, refs(t.marks, NodeKind::Mark)));
      section(out, "Variants", connection_lines(g, refs(t.siblings, NodeKind::Test)));
      break;
    }
    case NodeKind::Fixture: {
      const auto& f = g.fixtures[node.index];
      out.push_back(field_line("scope", f.scope));
      out.push_back(field_line("binding", f.binding));
      out.push_back(field_line("autouse", yes_no(f.autouse)));
      out.push_back(field_line("async", yes_no(f.is_async)));
      out.push_back(field_line("source", f.source));
      if (!f.description.empty()) out.push_back(field_line("description", f.description));
      Lines broken;
      for (const auto& e : broken_edges_for(g, node)) broken.push_back(broken_edge_line(e.name, e.label));
      // "Depends On" is built only from the fixture's broken edges, so it is left out when all of
      // them resolved.
      section(out, "Depends On", std::move(broken));
      section(out, "Consumers", connection_lines(g, f.consumers));
      // The conftest and plugin links exist only when the builder resolved the fixture's source to
      // one of them, so each of these sections is optional.
      if (f.conftest) section(out, "Defined In", connection_lines(g, {NodeRef{*f.conftest, NodeKind::Conftest}}));
      if (f.plugin) section(out, "Provided By", connection_lines(g, {NodeRef{*f.plugin, NodeKind::Plugin}}));
      break;
    }
    case NodeKind::Mark: {
      const auto& m = g.marks[node.index];
      out.push_back(field_line("used_by_count", std::to_string(m.tests.size())));
      section(out, "Used By", connection_lines(g, refs(m.tests, NodeKind::Test)));
      break;
    }
    case NodeKind::Conftest: {
      const auto& c = g.conftests[node.index];
      out.push_back(field_line("fixtures_count", std::to_string(c.fixtures.size())));
      section(out, "Fixtures", connection_lines(g, refs(c.fixtures, NodeKind::Fixture)));
      break;
    }
    case NodeKind::Plugin: {
      const auto& p = g.plugins[node.index];
      // Protocols are shown as one comma-separated field and are left out when the list is empty.
      if (!p.protocols.empty()) out.push_back(field_line("protocols", fmt::format("{}", fmt::join(p.protocols, ", "))));
      section(out, "Fixtures", connection_lines(g, refs(p.fixtures, NodeKind::Fixture)));
      break;
    }
  }
  return out;
}

Lines render_preview(const InspectGraph& g, NodeRef node) {
  Lines out;
  if (!InspectGraph::contains(g, node)) return {stale_line()};
  out.push_back(title_line(g, node));
  out.emplace_back();
  // Skips empty lists. Otherwise it prints a header with the full count, such as "Fixtures (7)",
  // then three connection lines and "  · · · 4 more". `blank` adds a separator line. Mark and
  // Conftest pass false because the list follows directly on the blank line after the title.
  auto list = [&](bool blank, std::string_view title, const std::vector<NodeRef>& nodes) {
    if (nodes.empty()) return;
    if (blank) out.emplace_back();
    out.push_back(section_header(fmt::format("{} ({})", title, nodes.size())));
    preview_edges(out, nodes, nodes.size(), g, 3);
  };
  switch (node.kind) {
    case NodeKind::Test: {
      const auto& t = g.tests[node.index];
      out.push_back(field_line("async", yes_no(t.is_async)));
      list(true, "Fixtures", refs(t.fixtures, NodeKind::Fixture));
      list(true, "Marks", refs(t.marks, NodeKind::Mark));
      break;
    }
    case NodeKind::Fixture: {
      const auto& f = g.fixtures[node.index];
      out.push_back(field_line("scope", f.scope));
      out.push_back(field_line("source", f.source));
      list(true, "Consumers", f.consumers);
      break;
    }
    case NodeKind::Mark: list(false, "Tests", refs(g.marks[node.index].tests, NodeKind::Test)); break;
    case NodeKind::Conftest: list(false, "Fixtures", refs(g.conftests[node.index].fixtures, NodeKind::Fixture)); break;
    case NodeKind::Plugin: {
      const auto& p = g.plugins[node.index];
      if (!p.protocols.empty()) out.push_back(field_line("protocols", fmt::format("{}", fmt::join(p.protocols, ", "))));
      list(true, "Fixtures", refs(p.fixtures, NodeKind::Fixture));
      break;
    }
  }
  return out;
}

// The order is fixtures then marks for a test, and consumers then the defining conftest then the
// providing plugin for a fixture. Broken edges are not included, so a detail screen's selected
// index only ever refers to resolved nodes. A stale node yields an empty list.
std::vector<NodeRef> collect_selectable_edges(const InspectGraph& g, NodeRef node) {
  std::vector<NodeRef> out;
  if (!InspectGraph::contains(g, node)) return out;
  switch (node.kind) {
    case NodeKind::Test: {
      const auto& t = g.tests[node.index];
      out = refs(t.fixtures, NodeKind::Fixture);
      for (auto m : t.marks) out.push_back(NodeRef{m, NodeKind::Mark});
      break;
    }
    case NodeKind::Fixture: {
      const auto& f = g.fixtures[node.index];
      out = f.consumers;
      if (f.conftest) out.push_back(NodeRef{*f.conftest, NodeKind::Conftest});
      if (f.plugin) out.push_back(NodeRef{*f.plugin, NodeKind::Plugin});
      break;
    }
    case NodeKind::Mark: out = refs(g.marks[node.index].tests, NodeKind::Test); break;
    case NodeKind::Conftest: out = refs(g.conftests[node.index].fixtures, NodeKind::Fixture); break;
    case NodeKind::Plugin: out = refs(g.plugins[node.index].fixtures, NodeKind::Fixture); break;
  }
  return out;
}

// Builds the whole edge list just to count it, so each call costs as much as collecting the edges.
std::size_t selectable_edge_count(const InspectGraph& g, NodeRef node) {
  return collect_selectable_edges(g, node).size();
}

// An index past the end gives nullopt; the preview code uses this to fall back to showing the
// detail node itself.
std::optional<NodeRef> edge_node_at(const InspectGraph& g, NodeRef node, std::size_t i) {
  auto edges = collect_selectable_edges(g, node);
  if (i >= edges.size()) return std::nullopt;
  return edges[i];
}

}  // namespace quorvel::inspect::detail
