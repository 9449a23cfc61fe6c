#pragma once
// What a node shows: its full detail (a detail screen's left pane), its short preview (the
// preview pane), and the links that can be opened from its detail screen.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "inspect/graph/model.h"
#include "inspect/term/buffer.h"

namespace quorvel::inspect::detail {

using Lines = std::vector<term::Line>;

/// "  {label}: " dark gray and bold, then the value in white.
term::Line field_line(std::string_view label, std::string_view value);
/// Four spaces, the tag in cyan, then " {name}".
term::Line connection_line(std::string_view tag, std::string_view name);
/// "    ", "!" in yellow, " {name}", " ({label}, unresolved)" in yellow.
term::Line broken_edge_line(std::string_view name, std::string_view label);
/// "  {title}" in yellow and bold.
term::Line section_header(std::string_view title);
/// The tag in cyan, then " {name}".
term::Line title_line(const graph::InspectGraph& graph, graph::NodeRef node);
/// One connection line per node for the first `max`, then "  · · · {n} more" when cut.
void preview_edges(Lines& out, const std::vector<graph::NodeRef>& nodes, std::size_t count,
                   const graph::InspectGraph& graph, std::size_t max);

/// The shown line for a reference that no longer names a node (kept across a refresh).
term::Line stale_line();

Lines render_detail(const graph::InspectGraph& graph, graph::NodeRef node);
Lines render_preview(const graph::InspectGraph& graph, graph::NodeRef node);

std::vector<graph::NodeRef> collect_selectable_edges(const graph::InspectGraph& graph, graph::NodeRef node);
std::size_t selectable_edge_count(const graph::InspectGraph& graph, graph::NodeRef node);
std::optional<graph::NodeRef> edge_node_at(const graph::InspectGraph& graph, graph::NodeRef node, std::size_t i);
std::vector<graph::BrokenEdge> broken_edges_for(const graph::InspectGraph& graph, graph::NodeRef node);

}  // namespace quorvel::inspect::detail
