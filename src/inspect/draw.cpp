/*
 * Draws one frame of the inspector from the InspectApp state. draw splits the terminal into a
 * breadcrumb row, a main area and a one-row status line. It then shows either the source view
 * across the whole main area, or a bordered left pane with a preview pane beside it at 80 columns
 * or more; the preview's line count decides the split through left_width. The left pane follows
 * the current screen on the trail, or the search matches while listing_matches holds, and the
 * preview follows the same selection. A pending phase-2 load counts as "loading" and adds hints to
 * the overview, the preview and the status line.
 */
#include "inspect/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "inspect/detail/panes.h"
#include "inspect/source.h"

namespace quorvel::inspect {

using graph::InspectGraph;
using graph::NodeRef;
using term::Color;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

const Style kGray{Color::DarkGray};
const Style kYellow{Color::Yellow};
const Style kSelected{Color::Black, Color::Cyan};

// The selected row gets a "› " marker and black-on-cyan colours. Other rows get two spaces, so the
// text lines up in both cases.
Line row_line(bool selected, std::string text) {
  if (selected) return Line({Span{"› " + text, kSelected}});
  return Line({Span{"  " + text, {}}});
}

// Loading lasts exactly as long as a phase-2 wait is stored in the app.
bool loading(const InspectApp& app) { return app.phase2.has_value(); }

void overview_pane(const InspectApp& app, LeftPane& pane) {
  const auto& ov = app.overview;
  auto& lines = pane.lines;
  std::size_t sel = app.trail.current().selected();
  std::size_t row = 0;
  auto add_row = [&](std::string text) {
    if (row == sel) pane.selected = lines.size();
    lines.push_back(row_line(row == sel, std::move(text)));
    ++row;
  };
  if (!ov.gravity.empty()) {
    lines.push_back(Line::raw(" Fixture Gravity", kYellow));
    for (const auto& e : ov.gravity) add_row(fmt::format("F  {} ({} consumers)", e.label, e.count));
    lines.emplace_back();
  }
  if (!ov.marks.empty()) {
    lines.push_back(Line::raw(" Marks", kYellow));
    for (const auto& e : ov.marks) add_row(fmt::format("M  {} ({} tests)", e.label, e.count));
    lines.emplace_back();
  }
  if (!ov.conftests.empty()) {
    lines.push_back(Line::raw(" Conftests", kYellow));
    for (const auto& e : ov.conftests) add_row(fmt::format("C  {} ({} fixtures)", e.label, e.count));
  }
  if (!ov.signals.empty()) {
    // The conftests section ends without a blank line, so one is added here only when something
    // comes before it. Signal rows are counted as selectable rows like the others.
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(Line::raw(" Signals", kYellow));
    for (const auto& s : ov.signals) add_row(fmt::format("⚠  {}", s.message));
  } else if (loading(app)) {
    // While loading with no signals yet, only a gray header with an hourglass is shown, and it
    // adds no selectable row.
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(Line::raw(" Signals  ⏳", kGray));
  }
  // Reached only when every section is empty and nothing is loading.
  if (lines.empty()) lines.push_back(Line::raw(" No data loaded"));
}

// Entries that fail `contains` are shown as " ?  (no longer in the suite)" and are not passed to
// node_name. There are no header lines here, so the selected line index equals the row index; it
// is recorded only when `sel` is in range.
void node_list(const InspectApp& app, const std::vector<NodeRef>& nodes, std::size_t sel, LeftPane& pane) {
  const auto& g = *app.graph;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::string text = InspectGraph::contains(g, nodes[i]) ? fmt::format(" {}  {}", graph::kind_tag(nodes[i].kind),
                                                                         InspectGraph::node_name(g, nodes[i]))
                                                           : std::string(" ?  (no longer in the suite)");
    pane.lines.push_back(i == sel ? Line({Span{std::move(text), {}}}, kSelected) : Line::raw(std::move(text)));
  }
  if (!nodes.empty() && sel < nodes.size()) pane.selected = sel;
}

// Clips a band of rows to `area`. An offset at or past the bottom gives a zero-height rect on the
// bottom edge. Otherwise the height shrinks to fit: with an area height of 10, offset 9 and height
// 3, the result is 1 row high.
Rect row_rect(const Rect& area, std::uint16_t y_offset, std::uint16_t height) {
  if (y_offset >= area.height) return Rect{area.x, area.bottom(), area.width, 0};
  return Rect{area.x, static_cast<std::uint16_t>(area.y + y_offset), area.width,
              std::min<std::uint16_t>(height, static_cast<std::uint16_t>(area.height - y_offset))};
}

// There are two modes. While a query is being typed, the line shows the query and, once it is
// non-empty, "results/total matches". Tab is labelled with the mode it switches to, and Enter
// reads "Open" when matches are listed. Otherwise the line shows the key hints. A kept result set
// replaces the l/h/H hints with its count, and the s/e hints appear only on a detail screen whose
// node has a source location.
std::vector<Span> status_spans(const InspectApp& app) {
  std::vector<Span> s;
  auto key = [&](std::string text) { s.push_back(Span{std::move(text), kYellow}); };
  auto plain = [&](std::string text) { s.push_back(Span{std::move(text), {}}); };
  if (app.search_input) {
    key(" /");
    plain(*app.search_input);
    if (!app.search_input->empty()) plain(fmt::format("  {}/{} matches", app.search.results.size(), app.search.total));
    plain("  ");
    key("Tab");
    plain(app.search.global ? " context  " : " global  ");
    key("Esc");
    plain(" Cancel  ");
    key("Enter");
    plain(app.listing_matches() ? " Open  " : " Accept  ");
    key("↑/↓");
    plain(" Navigate");
  } else {
    key(" q");
    plain(" Quit  ");
    key("/");
    plain(" Search  ");
    key("?");
    plain(" Help  ");
    key("j/k");
    plain(" Navigate  ");
    if (!app.search.results.empty()) {
      plain(fmt::format("{}/{} matches", app.search.results.size(), app.search.total));
    } else {
      key("l");
      plain(" Enter  ");
      key("h");
      plain(" Back  ");
      key("H");
      plain(" History");
      if (auto d = std::get_if<Screen::Detail>(&app.trail.current().v);
          d && app.graph && node_source_location(*app.graph, d->node)) {
        plain("  ");
        key("s");
        plain(" Source  ");
        key("e");
        plain(" Edit");
      }
      if (loading(app)) {
        plain("  ");
        s.push_back(Span{"loading...", kGray});
      }
    }
  }
  // The flash message has no place of its own: it closes the status line while it lasts.
  if (app.flash_message) s.push_back(Span{"  " + app.flash_message->first, Style{Color::White, Color::Default, true}});
  return s;
}

}  // namespace

// An empty graph during a load is not treated as "no data", so the overview can show its loading
// placeholder. The match list is checked before the screen and takes its place.
LeftPane build_left_pane(const InspectApp& app) {
  LeftPane pane;
  if (!app.graph || (InspectGraph::node_count(*app.graph) == 0 && !loading(app))) {
    pane.lines.push_back(Line::raw("No data loaded"));
    return pane;
  }
  const auto& g = *app.graph;
  const auto& screen = app.trail.current();
  if (app.listing_matches()) {
    if (app.search.results.empty()) {
      pane.lines.push_back(Line::raw(" No matches"));
    } else {
      node_list(app, app.search.results, app.search.selected, pane);
    }
  } else if (std::holds_alternative<Screen::Overview>(screen.v)) {
    overview_pane(app, pane);
  } else if (auto d = std::get_if<Screen::Detail>(&screen.v)) {
    pane.lines = detail::render_detail(g, d->node);
    // A detail screen's `selected` indexes this edge list. The recorded line sits after the
    // render_detail lines, the blank line and the "Related" header.
    auto edges = detail::collect_selectable_edges(g, d->node);
    if (!edges.empty()) {
      pane.lines.emplace_back();
      pane.lines.push_back(Line::raw("  Related", kYellow));
      for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i == d->selected) pane.selected = pane.lines.size();
        pane.lines.push_back(row_line(i == d->selected, fmt::format("{}  {}", graph::kind_tag(edges[i].kind),
                                                                    InspectGraph::node_name(g, edges[i]))));
      }
    }
  } else if (auto m = std::get_if<Screen::Disambiguation>(&screen.v)) {
    node_list(app, m->matches, m->selected, pane);
  } else {
    if (app.history.entries.empty()) {
      pane.lines.push_back(Line::raw(" No history yet"));
    } else {
      node_list(app, app.history.entries, screen.selected(), pane);
    }
  }
  return pane;
}

std::vector<Line> preview_lines(const InspectApp& app) {
  std::vector<Line> out;
  // Replaces everything gathered so far with the node's preview. When there is no node, or the
  // node is stale, it appends the fallback text instead.
  auto preview = [&](std::optional<NodeRef> node, std::string_view fallback) {
    if (node && InspectGraph::contains(*app.graph, *node)) {
      out = detail::render_preview(*app.graph, *node);
    } else {
      out.push_back(Line::raw(std::string(fallback)));
    }
  };
  if (!app.graph) {
    out.push_back(Line::raw("No data loaded"));
  } else {
    const auto& screen = app.trail.current();
    std::size_t sel = screen.selected();
    const auto& found = app.search.results;
    if (app.listing_matches()) {
      preview(app.search.selected < found.size() ? std::optional<NodeRef>(found[app.search.selected]) : std::nullopt,
              "Select a match to preview");
    } else if (std::holds_alternative<Screen::Overview>(screen.v)) {
      preview(app.overview.node_ref_at(sel), "Select an item to preview");
    } else if (auto d = std::get_if<Screen::Detail>(&screen.v)) {
      // When `sel` has no edge (the node has no links, or the index is out of range), the preview
      // shows the detail node itself.
      auto edge = detail::edge_node_at(*app.graph, d->node, sel);
      preview(edge ? edge : std::optional<NodeRef>(d->node), "Select an item to preview");
    } else if (auto m = std::get_if<Screen::Disambiguation>(&screen.v)) {
      preview(sel < m->matches.size() ? std::optional<NodeRef>(m->matches[sel]) : std::nullopt,
              "Select a match to preview");
    } else {
      preview(sel < app.history.entries.size() ? std::optional<NodeRef>(app.history.entries[sel]) : std::nullopt,
              " No history yet");
    }
  }
  // The loading lines are added below whichever preview was chosen.
  if (loading(app)) {
    out.emplace_back();
    out.push_back(Line::raw("Loading fixture and plugin data...", kGray));
  }
  return out;
}

// part(f) is trunc(f × width), clamped. With width 100: fewer than 10 preview lines gives
// min(100−30, 55) = 55; 10 to 20 lines gives 50; more than 20 gives max(30, 100−62) = 38, which
// leaves 62 columns for a long preview.
std::uint16_t left_width(std::uint16_t width, std::size_t lines) {
  if (width < 80) return width;
  auto part = [&](double f) {
    double v = std::clamp(f * width, 0.0, 65535.0);
    return static_cast<std::uint32_t>(std::trunc(v));
  };
  std::uint32_t w = width, left;
  if (lines < 10) {
    left = std::min(w - part(0.3), part(0.55));
  } else if (lines <= 20) {
    left = w / 2;
  } else {
    left = std::max(part(0.3), w - part(0.62));
  }
  return static_cast<std::uint16_t>(std::min(left, w));
}

// Joins the trail's (tag, text) pairs as "tag text" with " › " between them. Without a graph it
// shows a fixed overview crumb, and an open source view appends " › source".
std::string breadcrumb_text(const InspectApp& app) {
  std::string out;
  if (!app.graph) {
    out = "○ overview";
  } else {
    for (const auto& [tag, text] : app.trail.breadcrumb(&*app.graph)) {
      if (!out.empty()) out += " › ";
      out += tag + " " + text;
    }
  }
  if (app.source_view) out += " › source";
  return out;
}

// With height 24 the layout is breadcrumb row 0, main rows 1 to 22, and status row 23. With height
// 1 both status_h and the main height are 0, so only the breadcrumb is drawn.
void draw(term::Buffer& frame, const InspectApp& app) {
  const Rect area = frame.area();
  frame.clear(area);
  if (area.empty()) return;
  Rect top = row_rect(area, 0, 1);
  std::uint16_t status_h = area.height >= 2 ? 1 : 0;
  Rect status = row_rect(area, static_cast<std::uint16_t>(area.height - status_h), status_h);
  Rect main = row_rect(area, 1, static_cast<std::uint16_t>(area.height >= 2 ? area.height - 1 - status_h : 0));

  term::render_paragraph(frame, top, {Line::raw(" " + breadcrumb_text(app), kGray)}, nullptr, 0);

  // The source view replaces both panes and the status hints and returns early, so the help
  // overlay has to be drawn here as well.
  if (app.source_view) {
    const auto& view = *app.source_view;
    term::Block block{true, fmt::format(" {} ", view.path), {}};
    term::render_paragraph(frame, main, view.lines, &block, view.scroll);
    term::render_paragraph(
        frame, status,
        {Line({Span{"  " + view.title, kGray}, Span{" ↑↓ scroll  e open in $EDITOR  Esc close", kGray}})}, nullptr, 0);
    if (app.show_help) draw_help_overlay(frame, area);
    return;
  }

  // The preview is built only at 80 columns or more, because its line count decides the left
  // width. Below that the left pane takes the full width and no preview is drawn.
  std::vector<Line> preview;
  std::uint16_t lw = area.width;
  if (area.width >= 80) {
    preview = preview_lines(app);
    lw = left_width(area.width, preview.size());
  }
  Rect left{main.x, main.y, lw, main.height};
  LeftPane pane = build_left_pane(app);
  term::Block left_block{true, "", {}};
  term::render_paragraph(frame, left, pane.lines, &left_block, app.left_scroll);
  // The right pane is drawn only when the left width leaves columns for it.
  if (lw < area.width) {
    Rect right{static_cast<std::uint16_t>(main.x + lw), main.y, static_cast<std::uint16_t>(area.width - lw),
               main.height};
    term::Block block{true, " Preview ", {}};
    term::render_paragraph(frame, right, preview, &block, 0);
  }
  term::Block status_block{false, "", Style{Color::Default, Color::DarkGray}};
  term::render_paragraph(frame, status, {Line(status_spans(app))}, &status_block, 0);
  // The help box is drawn last so it sits on top of everything else.
  if (app.show_help) draw_help_overlay(frame, area);
}

// The box is at most 40×18 and is centred; a terminal smaller than that shrinks it. The box is
// cleared first so pane text does not show through.
void draw_help_overlay(term::Buffer& frame, const Rect& area) {
  std::uint16_t w = std::min<std::uint16_t>(40, area.width), h = std::min<std::uint16_t>(18, area.height);
  Rect box{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
           static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
  frame.clear(box);
  static const std::vector<Line> kLines = {
      Line::raw(" Keybindings ", kYellow),
      Line(),
      Line::raw(" q / Esc     Quit"),
      Line::raw(" j / Down    Move down"),
      Line::raw(" k / Up      Move up"),
      Line::raw(" Enter / l   Navigate into"),
      Line::raw(" h / Left    Back"),
      Line::raw(" H           History"),
      Line::raw(" Backspace   Back"),
      Line::raw(" /           Search"),
      Line::raw(" ?           Toggle this help"),
      Line::raw(" r           Refresh data"),
      Line::raw(" s           Source view"),
      Line::raw(" e           Open in $EDITOR"),
      Line(),
      Line::raw(" Press ? to close ", kGray),
  };
  term::Block block{true, " Help ", Style{Color::Default, Color::Black}};
  term::render_paragraph(frame, box, kLines, &block, 0);
}

}  // namespace quorvel::inspect
