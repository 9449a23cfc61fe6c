/*
 * The interactive inspect view: it holds one graph, a trail of screens (overview, detail,
 * disambiguation, otherwise the history list) and the selection on each. `create` and `refresh`
 * build a static graph, and `merge_phase2` later folds fixture, plugin and fixture-dependency
 * entries into it through a graph builder. Every new graph goes through `set_graph`, which
 * recomputes the search total and overview sections from it. Row counting, row lookup and opening
 * all branch on the kind of the current screen, and opening a node pushes it both to the history
 * and to the trail.
 */
#include "inspect/app.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "inspect/detail/panes.h"
#include "inspect/graph/builder.h"
#include "inspect/source.h"
#include "util/utf8.h"

namespace quorvel::inspect {

using graph::InspectGraph;
using graph::NodeRef;

// The lambda returns a reference into whichever screen alternative is active, so the cursor can be
// moved in place; every alternative must have a `selected` member.
std::size_t& Screen::selected() {
  return std::visit([](auto& s) -> std::size_t& { return s.selected; }, v);
}
std::size_t Screen::selected() const {
  return std::visit([](const auto& s) { return s.selected; }, v);
}

// Only the stack is popped, and popping an empty stack does nothing; the root screen is never
// removed here.
void Trail::back() {
  if (!stack.empty()) stack.pop_back();
}

// Gives one (tag, name) pair per screen, root first and then the stack in push order. A detail
// screen shows an empty name when no graph is given, and screens other than overview and detail
// add no pair.
std::vector<std::pair<std::string, std::string>> Trail::breadcrumb(const InspectGraph* graph) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const Screen& s) {
    if (std::holds_alternative<Screen::Overview>(s.v)) {
      out.emplace_back("○", "overview");
    } else if (auto d = std::get_if<Screen::Detail>(&s.v)) {
      std::string name = graph ? std::string(InspectGraph::node_name(*graph, d->node)) : std::string();
      out.emplace_back(std::string(graph::kind_tag(d->node.kind)), std::move(name));
    }
  };
  add(root);
  for (const auto& s : stack) add(s);
  return out;
}

// ASCII letters shift by 32 ('A' is 65, 'a' is 97). Other bytes are decoded as UTF-8 and lowered
// per code point; an invalid sequence copies one byte, so the loop always advances.
std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len <= 0) {
      out += text[i++];
      continue;
    }
    util::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Case-insensitive substring match over every node name. No match leaves an empty trail, one match
// opens its detail, and several open a disambiguation titled with the name as typed: "db" matching
// "db_session" and "mock_db" gives two rows.
Trail resolve_direct_jump(const InspectGraph& graph, std::string_view name) {
  Trail trail;
  std::string needle = lowercase(name);
  std::vector<NodeRef> matches;
  for (auto ref : InspectGraph::all_node_refs(graph))
    if (lowercase(InspectGraph::node_name(graph, ref)).find(needle) != std::string::npos) matches.push_back(ref);
  if (matches.size() == 1) {
    trail.push(Screen{Screen::Detail{0, matches.front()}});
  } else if (matches.size() > 1) {
    trail.push(Screen{Screen::Disambiguation{std::string(name), std::move(matches), 0}});
  }
  return trail;
}

InspectApp InspectApp::create(InspectGraph graph, std::string root, std::optional<std::string> jump_name) {
  InspectApp app;
  // Resolved before `graph` is moved into `set_graph` below, which leaves it moved-from.
  if (jump_name) app.trail = resolve_direct_jump(graph, *jump_name);
  app.jump_name = std::move(jump_name);
  app.root = std::move(root);
  app.set_graph(std::move(graph));
  return app;
}

void InspectApp::flash(std::string text) { flash_message = std::make_pair(std::move(text), Clock::now()); }

// Both derived values are read from `g` before it is moved into `graph`.
void InspectApp::set_graph(InspectGraph g) {
  search.total = InspectGraph::node_count(g);
  overview = OverviewSections::from_graph(g);
  graph = std::move(g);
}

void InspectApp::install_refreshed(InspectGraph g, Phase2Receiver receiver) {
  set_graph(std::move(g));
  phase2 = Phase2Wait{std::move(receiver), Clock::now()};
  // Pops detail screens whose node the new graph lacks, stopping at the first screen that is not a
  // detail or whose node survives; deeper screens are not checked.
  while (!trail.stack.empty()) {
    auto d = std::get_if<Screen::Detail>(&trail.current().v);
    if (!d || InspectGraph::contains(*graph, d->node)) break;
    trail.stack.pop_back();
  }
  left_scroll = 0;
  flash(std::string(kFlashRefreshed));
}

void InspectApp::refresh() {
  // Without refresh arguments nothing happens; a failed collection or build only flashes, and the
  // current graph stays.
  if (!refresh_args) return;
  auto files = collect_inspect_files(refresh_args->config);
  if (!files) {
    flash(std::string(kFlashCollectFailed));
    return;
  }
  auto built = build_phase1_graph(refresh_args->args, refresh_args->config, files->test_files);
  if (!built) {
    flash(std::string(kFlashBuildFailed));
    return;
  }
  InspectGraph g = std::move(built).value();
  InspectGraph::relativize_paths(g, root);
  auto [tx, rx] = channel::unbounded<Phase2Data>();
  // Without a loader the refreshed static tier still stands; the channel then reads as ended.
  (void)spawn_phase2(phase2_args(refresh_args->config, files->conftests, files->test_files), std::move(tx));
  install_refreshed(std::move(g), std::move(rx));
}

// The three entry kinds are all added before edges are resolved, so edges between new entries are
// resolved too.
void InspectApp::merge_phase2(Phase2Data data) {
  if (!graph) return;
  auto builder = graph::GraphBuilder::from_graph(std::move(*graph));
  builder.add_fixture_entries(data.fixtures);
  builder.add_plugin_entries(data.plugins);
  builder.add_fixture_dep_entries(data.deps, root);
  builder.resolve_edges();
  InspectGraph g = std::move(builder).build();
  InspectGraph::relativize_paths(g, root);
  set_graph(std::move(g));
  // A trail topped by a detail or disambiguation screen is replaced by a fresh one; overview and
  // history screens are kept.
  const auto& top = trail.current().v;
  if (std::holds_alternative<Screen::Detail>(top) || std::holds_alternative<Screen::Disambiguation>(top))
    trail = Trail{};
  // A name from the command line may only match once fixtures are known: until the user
  // acts, look it up again in the fuller graph.
  if (jump_name && !key_pressed) trail = resolve_direct_jump(*graph, *jump_name);
  // Cleared whether or not it was used, so a later merge never jumps again.
  jump_name.reset();
}

std::size_t InspectApp::row_count() const {
  if (!graph) return 0;
  const auto& s = trail.current().v;
  if (std::holds_alternative<Screen::Overview>(s)) return overview.row_count();
  if (auto d = std::get_if<Screen::Detail>(&s)) return detail::selectable_edge_count(*graph, d->node);
  if (auto m = std::get_if<Screen::Disambiguation>(&s)) return m->matches.size();
  // Any screen other than the three named kinds lists the history entries.
  return history.entries.size();
}

std::optional<NodeRef> InspectApp::row_node(std::size_t row) const {
  if (!graph) return std::nullopt;
  std::optional<NodeRef> out;
  const auto& s = trail.current().v;
  if (std::holds_alternative<Screen::Overview>(s)) {
    out = overview.node_ref_at(row);
  } else if (auto d = std::get_if<Screen::Detail>(&s)) {
    out = detail::edge_node_at(*graph, d->node, row);
  } else if (auto m = std::get_if<Screen::Disambiguation>(&s)) {
    if (row < m->matches.size()) out = m->matches[row];
  } else if (row < history.entries.size()) {
    out = history.entries[row];
  }
  // A reference kept from before a refresh may no longer name a node: it opens nothing.
  if (out && !InspectGraph::contains(*graph, *out)) return std::nullopt;
  return out;
}

void InspectApp::open_selected() {
  if (!graph) return;
  Screen& cur = trail.current();
  std::size_t sel = cur.selected();
  auto open = [&](NodeRef node) {
    history.push(node);
    trail.push(Screen{Screen::Detail{0, node}});
  };
  if (std::holds_alternative<Screen::Overview>(cur.v)) {
    // Overview rows list the gravity, mark and conftest sections first, then the signals. With 2,
    // 1 and 3 rows, plain is 6, so selection 7 picks `signals[1]`.
    std::size_t plain = overview.gravity.size() + overview.marks.size() + overview.conftests.size();
    if (sel < plain) {
      if (auto n = overview.node_ref_at(sel)) open(*n);
    } else if (sel - plain < overview.signals.size()) {
      const Signal& sig = overview.signals[sel - plain];
      // A signal with one node opens it, one with several opens a disambiguation titled by its
      // message, and one with none does nothing.
      if (sig.nodes.size() == 1) {
        if (InspectGraph::contains(*graph, sig.nodes.front())) open(sig.nodes.front());
      } else if (sig.nodes.size() > 1) {
        trail.push(Screen{Screen::Disambiguation{sig.message, sig.nodes, 0}});
      }
    }
    return;
  }
  // `row_node` has already dropped references the graph no longer contains.
  if (auto n = row_node(sel)) open(*n);
}

bool InspectApp::listing_matches() const { return search_input && search.global && !search.query.empty(); }

// Returns false when no match was opened; on success the left pane's scroll is reset as well.
bool InspectApp::open_selected_match() {
  if (!graph || !listing_matches() || search.selected >= search.results.size()) return false;
  NodeRef node = search.results[search.selected];
  if (!InspectGraph::contains(*graph, node)) return false;
  history.push(node);
  trail.push(Screen{Screen::Detail{0, node}});
  left_scroll = 0;
  return true;
}

void InspectApp::move_down() {
  std::size_t n = row_count();
  if (n == 0) return;
  auto& sel = trail.current().selected();
  // Wraps around: from the last row to 0 here, and in `move_up` from 0 to the last row. An empty
  // list leaves the selection as it is.
  sel = (sel + 1) % n;
}

void InspectApp::move_up() {
  std::size_t n = row_count();
  if (n == 0) return;
  auto& sel = trail.current().selected();
  sel = sel == 0 ? n - 1 : sel - 1;
}

std::optional<NodeRef> InspectApp::node_under_cursor() const {
  if (!graph) return std::nullopt;
  const auto& s = trail.current().v;
  // A detail screen answers with its own node, not the selected edge row.
  if (auto d = std::get_if<Screen::Detail>(&s)) {
    if (!InspectGraph::contains(*graph, d->node)) return std::nullopt;
    return d->node;
  }
  return row_node(trail.current().selected());
}

void InspectApp::enter_source_view(NodeRef node) {
  if (!graph || !InspectGraph::contains(*graph, node)) return;
  auto loc = node_source_location(*graph, node);
  if (!loc) {
    // A node with no source location flashes a message naming its kind and leaves the view
    // unchanged.
    flash(fmt::format(fmt::runtime(kFlashNoSource), graph::kind_word(node.kind)));
    return;
  }
  SourceViewState view;
  view.path = loc->path;
  // The path is resolved against the root for reading, while the path as stored is kept for
  // display.
  view.lines = read_source_lines(resolve_against_root(root, loc->path), loc->path);
  view.title = fmt::format("{} {}", graph::kind_tag(node.kind), InspectGraph::node_name(*graph, node));
  view.node = node;
  source_view = std::move(view);
}

// The nodes of the current screen's rows in row order, with overview rows that name no node
// skipped; unlike `row_node`, nodes missing from the graph are not filtered out.
std::vector<NodeRef> context_candidates(const InspectApp& app) {
  std::vector<NodeRef> out;
  if (!app.graph) return out;
  const auto& s = app.trail.current().v;
  if (std::holds_alternative<Screen::Overview>(s)) {
    for (std::size_t r = 0; r < app.overview.row_count(); ++r)
      if (auto n = app.overview.node_ref_at(r)) out.push_back(*n);
  } else if (auto d = std::get_if<Screen::Detail>(&s)) {
    out = detail::collect_selectable_edges(*app.graph, d->node);
  } else if (auto m = std::get_if<Screen::Disambiguation>(&s)) {
    out = m->matches;
  } else {
    out = app.history.entries;
  }
  return out;
}

}  // namespace quorvel::inspect
