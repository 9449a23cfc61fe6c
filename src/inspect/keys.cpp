/*
 * Turns one key into changes on the inspector's state, by mode: an open source view takes every
 * key, then an open search line, and otherwise navigation keys apply. Editing the search text
 * rewrites the query, resets the selection and recomputes results through refresh_search, which
 * takes candidates from the whole graph or the current context before search matches them. Ctrl-C
 * quits from any mode.
 */
#include "inspect/keys.h"

#include <fmt/format.h>

#include <limits>

#include "inspect/source.h"
#include "query/compile.h"
#include "query/eval.h"
#include "util/utf8.h"

namespace quorvel::inspect {

using graph::InspectGraph;
using graph::NodeRef;
using term::Key;
using term::KeyCode;

namespace {

bool is_char(const Key& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }

void reset_search(InspectApp& app) { app.search = SearchState{}; }

void pop_last_char(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

void source_view_key(InspectApp& app, const Key& k) {
  auto& view = *app.source_view;
  if (k.code == KeyCode::Up || is_char(k, 'k')) {
    if (view.scroll > 0) --view.scroll;
  } else if (k.code == KeyCode::Down || is_char(k, 'j')) {
    // Scrolling stops at the uint16 maximum.
    if (view.scroll < std::numeric_limits<std::uint16_t>::max()) ++view.scroll;
  } else if (is_char(k, 'e')) {
    // The view stays open; only the node is recorded for the editor.
    app.editor_request = view.node;
  } else if (k.code == KeyCode::Esc || is_char(k, 'q')) {
    app.source_view.reset();
  }
}

void search_key(InspectApp& app, const Key& k) {
  std::string& input = *app.search_input;
  auto edited = [&] {
    app.search.query = input;
    app.search.selected = 0;
    refresh_search(app);
  };
  // Taken before any change; Up and Down wrap, so Up from 0 selects n - 1.
  std::size_t n = app.search.results.size();
  switch (k.code) {
    case KeyCode::Char:
      util::append_utf8(input, k.ch);
      edited();
      break;
    case KeyCode::Backspace:
      pop_last_char(input);
      edited();
      break;
    // Switching scope keeps the query and recomputes results over the new candidates.
    case KeyCode::Tab:
      app.search.global = !app.search.global;
      refresh_search(app);
      break;
    case KeyCode::Up:
      if (n > 0) app.search.selected = app.search.selected == 0 ? n - 1 : app.search.selected - 1;
      break;
    case KeyCode::Down:
      if (n > 0) app.search.selected = (app.search.selected + 1) % n;
      break;
    case KeyCode::Enter:
      // Over every node the matches are listed: Enter opens the chosen one, as for a row.
      app.open_selected_match();
      // The search line closes after the match is opened.
      app.search_input.reset();
      break;
    case KeyCode::Esc:
      // Esc also clears the query and results, not just the input line.
      reset_search(app);
      app.search_input.reset();
      break;
    default: break;
  }
}

void request_editor(InspectApp& app) {
  if (!app.graph) return;
  auto node = app.node_under_cursor();
  if (!node) return;
  if (node_source_location(*app.graph, *node)) {
    app.editor_request = *node;
  } else {
    // A node without a source location only flashes a message naming its kind.
    app.flash(fmt::format(fmt::runtime(kFlashNoSource), graph::kind_word(node->kind)));
  }
}

void normal_key(InspectApp& app, const Key& k) {
  switch (k.code) {
    // In navigation Esc quits, while in the search line it only closes the line.
    case KeyCode::Esc: app.quit = true; return;
    case KeyCode::Enter:
    case KeyCode::Right:
      app.left_scroll = 0;
      app.open_selected();
      return;
    case KeyCode::Backspace:
    case KeyCode::Left:
      app.trail.back();
      app.left_scroll = 0;
      return;
    case KeyCode::Up: app.move_up(); return;
    case KeyCode::Down: app.move_down(); return;
    // Tab has no effect in navigation.
    case KeyCode::Tab: return;
    case KeyCode::Char: break;
  }
  switch (k.ch) {
    case 'q': app.quit = true; break;
    case 'l':
      app.left_scroll = 0;
      app.open_selected();
      break;
    case 'h':
      app.trail.back();
      app.left_scroll = 0;
      break;
    case 'k': app.move_up(); break;
    case 'j': app.move_down(); break;
    // Opens an empty search line with fresh search state.
    case '/':
      reset_search(app);
      app.search_input = std::string();
      break;
    case '?': app.show_help = !app.show_help; break;
    case 'H':
      app.trail.push(Screen{Screen::History{}});
      app.left_scroll = 0;
      break;
    case 'r': app.refresh(); break;
    case 's':
      if (auto node = app.node_under_cursor()) app.enter_source_view(*node);
      break;
    case 'e': request_editor(app); break;
    default: break;
  }
}

}  // namespace

void handle_key(InspectApp& app, const Key& k) {
  app.key_pressed = true;
  // Checked before the mode dispatch so that Ctrl-C quits even in the source view or search line.
  if (k.code == KeyCode::Char && k.ctrl && k.ch == 'c') {
    app.quit = true;
    return;
  }
  if (app.source_view) return source_view_key(app, k);
  if (app.search_input) return search_key(app, k);
  normal_key(app, k);
}

std::vector<NodeRef> search(const InspectGraph& graph, const std::vector<NodeRef>& candidates, std::string_view q) {
  std::vector<NodeRef> out;
  // A query that does not parse falls through to the substring match: "foo(" is searched as the
  // text "foo(".
  if (q.find_first_of("(&|") != std::string_view::npos) {
    // The graph mixes every kind of node, so no resource's predicates are checked.
    if (auto expr = query::compile(q, std::nullopt)) {
      for (auto node : candidates) {
        // References outside the graph are skipped.
        if (!InspectGraph::contains(graph, node)) continue;
        if (query::eval(*expr, InspectGraph::node_query_entry(graph, node))) out.push_back(node);
      }
      return out;
    }
  }
  // Both the needle and each name are lower-cased, so "DB" finds "test_db".
  std::string needle = lowercase(q);
  for (auto node : candidates)
    if (InspectGraph::contains(graph, node) &&
        lowercase(InspectGraph::node_name(graph, node)).find(needle) != std::string::npos)
      out.push_back(node);
  return out;
}

void refresh_search(InspectApp& app) {
  if (!app.graph) return;
  std::vector<NodeRef> candidates =
      app.search.global ? InspectGraph::all_node_refs(*app.graph) : context_candidates(app);
  app.search.total = candidates.size();
  // The total is set even for an empty query, so the candidate count is known before typing.
  if (app.search.query.empty()) {
    app.search.results.clear();
    return;
  }
  app.search.results = search(*app.graph, candidates, app.search.query);
}

}  // namespace quorvel::inspect
