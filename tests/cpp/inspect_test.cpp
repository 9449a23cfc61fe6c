/*
 * Tests the inspector application built on the terminal layer: building an InspectGraph from query
 * entries, the overview sections and signals derived from it, keyboard handling on InspectApp (the
 * trail of screens, history, search, help, source view and editor requests), the pane and detail
 * text, source-file reading, launching an editor, and how the phase-one loader narrows tests. Most
 * tests start from suite(), whose node indexes the assertions rely on: tests 0 login, 1 logout, 2
 * other; fixtures 0 db, 1 spare, 2 redis; marks 0 db, 1 slow. App tests call handle_key as an
 * event loop would, then read app state or a drawn buffer.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "embedded_python.h"
#include "inspect/app.h"
#include "inspect/detail/panes.h"
#include "inspect/draw.h"
#include "inspect/graph/builder.h"
#include "inspect/keys.h"
#include "inspect/overview.h"
#include "inspect/source.h"
#include "temp_tree.h"

using namespace quorvel::inspect;
using graph::InspectGraph;
using graph::NodeKind;
using graph::NodeRef;
using quorvel::query::QueryEntry;
using term::Key;
using term::KeyCode;

namespace {

// Sets each key and value on the entry in the given order.
QueryEntry entry(std::vector<std::pair<std::string, std::string>> fields) {
  QueryEntry e;
  for (auto& [k, v] : fields) e.set(k, v);
  return e;
}

// A small suite: three tests (two marked), two fixtures from one conftest, one unused.
InspectGraph suite() {
  // Builds in two passes: tests and marks first with their edges resolved, then the built graph is
  // reopened with from_graph to add fixtures, the plugin and the comma-separated fixture uses, and
  // edges are resolved again; login uses db and logout uses db and redis, so db has two consumers,
  // redis one and spare none.
  graph::GraphBuilder b;
  b.add_test_entries({entry({{"name", "tests/test_a.py::test_login"}, {"mark", "slow"}}),
                      entry({{"name", "tests/test_a.py::test_logout"}, {"mark", "slow,db"}}),
                      entry({{"name", "tests/test_b.py::test_other"}})});
  b.add_mark_entries({entry({{"name", "db"}}), entry({{"name", "slow"}})});
  b.resolve_edges();
  auto p = graph::GraphBuilder::from_graph(std::move(b).build());
  p.add_fixture_entries({entry({{"name", "db"}, {"source", "tests/conftest.py"}}),
                         entry({{"name", "spare"}, {"source", "tests/conftest.py"}}),
                         entry({{"name", "redis"}, {"source", "<plugin:rp>"}})});
  p.add_plugin_entries({entry({{"name", "rp"}})});
  p.add_fixture_dep_entries({entry({{"test_node_id", "tests/test_a.py::test_login"}, {"fixture_names", "db"}}),
                             entry({{"test_node_id", "tests/test_a.py::test_logout"}, {"fixture_names", "db,redis"}})},
                            "");
  p.resolve_edges();
  return std::move(p).build();
}

std::string line_text(const term::Line& l) {
  std::string out;
  for (const auto& s : l.spans) out += s.text;
  return out;
}

std::vector<std::string> texts(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(line_text(l));
  return out;
}

// Sends one character key per byte of the string, so only single-byte characters are typed
// correctly this way.
void press(InspectApp& app, std::string_view chars) {
  for (char c : chars) handle_key(app, Key::character(static_cast<char32_t>(c)));
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

template <typename S>
const S& top(const InspectApp& app) {
  // std::get throws if the top screen holds another alternative, which fails the calling test.
  return std::get<S>(app.trail.current().v);
}

InspectGraph tests_only(std::size_t n) {
  graph::GraphBuilder b;
  std::vector<QueryEntry> tests;
  // Tests are named t0 to t(n-1), with no marks, fixtures or resolved edges.
  for (std::size_t i = 0; i < n; ++i) tests.push_back(entry({{"name", "t" + std::to_string(i)}}));
  b.add_test_entries(tests);
  return std::move(b).build();
}

// Fixtures 0..n-1 with the given consumer counts, over `tests` tests.
InspectGraph with_consumers(std::size_t tests, std::vector<std::size_t> counts) {
  // Fixture i is consumed by tests 0 to counts[i]-1, pushed straight onto the built graph's
  // fixture list without a builder.
  InspectGraph g = tests_only(tests);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    graph::FixtureNode f;
    f.name = "f" + std::to_string(i);
    for (std::size_t c = 0; c < counts[i]; ++c)
      f.consumers.push_back(NodeRef{static_cast<std::uint32_t>(c), NodeKind::Test});
    g.fixtures.push_back(f);
  }
  return g;
}

}  // namespace

TEST(InspectOverview, ListsSortedByCountStably) {
  // f2 has no consumers and is dropped; f0 and f3 both have 5 and keep their input order, ahead of
  // f1 with 2.
  auto ov = OverviewSections::from_graph(with_consumers(10, {5, 2, 0, 5}));
  ASSERT_EQ(3u, ov.gravity.size()) << "fixtures without consumers are left out";
  EXPECT_EQ("f0", ov.gravity[0].label);
  EXPECT_EQ("f3", ov.gravity[1].label);
  EXPECT_EQ("f1", ov.gravity[2].label);

  auto s = OverviewSections::from_graph(suite());
  // slow marks both test_a tests while db marks only logout; the conftest counts 2 because it
  // defines db and spare, used or not.
  EXPECT_EQ("slow", s.marks[0].label);
  EXPECT_EQ(2u, s.marks[0].count);
  EXPECT_EQ("tests/conftest.py", s.conftests[0].label);
  EXPECT_EQ(2u, s.conftests[0].count);

  auto empty = OverviewSections::from_graph(tests_only(3));
  EXPECT_TRUE(empty.gravity.empty());
  EXPECT_TRUE(empty.signals.empty()) << "no fixtures, no signals";
}

TEST(InspectOverview, Signals) {
  struct Case {
    std::size_t tests;
    std::vector<std::size_t> counts;
    bool high;
  };
  // 2 consumers of 4 tests, exactly half, is not reported, while 3 of 4 and 2 of 3 are; 1 of 1 is
  // also not reported, so the ratio alone does not decide.
  for (auto c : std::vector<Case>{{4, {2}, false}, {4, {3}, true}, {3, {2}, true}, {1, {1}, false}}) {
    SCOPED_TRACE(c.tests);
    EXPECT_EQ(c.high, !detect_high_fan_in(with_consumers(c.tests, c.counts)).empty());
  }
  InspectGraph g = tests_only(2);
  auto fixture = [](std::string source, bool autouse) {
    graph::FixtureNode f;
    f.name = source;
    f.source = std::move(source);
    f.autouse = autouse;
    return f;
  };
  g.fixtures = {fixture("tests/conftest.py", false), fixture("tests/test_a.py", false),
                fixture("tests/myconftest.py", false), fixture("x/conftest.py", true)};
  // Indexes 0 and 2, both unconsumed conftest-style files, are reported; the fixture from
  // tests/test_a.py and the autouse one are not.
  EXPECT_EQ((std::vector<std::uint32_t>{0, 2}), detect_unused_fixtures(g));
  auto signals = detect_signals(g);
  ASSERT_EQ(1u, signals.size());
  EXPECT_EQ("2 fixtures defined but never consumed", signals[0].message);
  // Keeping only the first fixture leaves one unused fixture, so the message switches to the
  // singular.
  g.fixtures.resize(1);
  EXPECT_EQ("1 fixture defined but never consumed", detect_signals(g)[0].message);
}

TEST(InspectOverview, NodeRefAtCountsAcrossLists) {
  OverviewSections s;
  s.gravity = {{"a", {0, NodeKind::Fixture}, 2}, {"b", {1, NodeKind::Fixture}, 1}};
  s.marks = {{"m", {0, NodeKind::Mark}, 1}};
  s.signals = {Signal{"sig", {{1, NodeKind::Fixture}, {0, NodeKind::Fixture}}, SignalKind::HighFanIn}};
  // Rows are counted across the lists in order: 0 is a, 1 is b, 2 is m, 3 is the signal, which
  // yields its first node; 4 is past the end and gives nothing.
  EXPECT_EQ((NodeRef{1, NodeKind::Fixture}), s.node_ref_at(1));
  EXPECT_EQ((NodeRef{0, NodeKind::Mark}), s.node_ref_at(2));
  EXPECT_EQ((NodeRef{1, NodeKind::Fixture}), s.node_ref_at(3));
  EXPECT_FALSE(s.node_ref_at(4));
}

TEST(InspectNavigation, MoveWrapsAndBackStopsAtRoot) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  // Rows: db and redis (gravity), slow, db (marks), conftest, signals: unused spare and high fan-in db.
  std::size_t rows = app.row_count();
  ASSERT_EQ(7u, rows);
  // Up on row 0 wraps to row 6, j on row 6 wraps to 0, and h at the root leaves the stack empty.
  handle_key(app, Key::of(KeyCode::Up));
  EXPECT_EQ(rows - 1, app.trail.current().selected());
  handle_key(app, Key::character('j'));
  EXPECT_EQ(0u, app.trail.current().selected());
  handle_key(app, Key::character('h'));
  EXPECT_TRUE(app.trail.stack.empty());
  // A selection left beyond the end moves by the same formulas.
  app.trail.current().selected() = 10;
  // move_up from 10 simply decrements to 9; move_down then gives (9 + 1) % 7 = 3.
  app.move_up();
  EXPECT_EQ(9u, app.trail.current().selected());
  app.move_down();
  EXPECT_EQ(3u, app.trail.current().selected());
}

TEST(InspectNavigation, OpeningRowsHistoryAndSignals) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  // Enter on row 0 opens fixture db, and l then opens its first consumer, test 0.
  handle_key(app, Key::of(KeyCode::Enter));  // db
  EXPECT_EQ((NodeRef{0, NodeKind::Fixture}), top<Screen::Detail>(app).node);
  handle_key(app, Key::character('l'));  // its first consumer
  EXPECT_EQ((NodeRef{0, NodeKind::Test}), top<Screen::Detail>(app).node);
  auto crumbs = app.trail.breadcrumb(&*app.graph);
  ASSERT_EQ(3u, crumbs.size());
  EXPECT_EQ("○", crumbs[0].first);
  EXPECT_EQ((std::pair<std::string, std::string>{"T", "tests/test_a.py::test_login"}), crumbs[2]);
  handle_key(app, Key::character('h'));
  handle_key(app, Key::character('h'));
  // The history keeps duplicates: db, login, db, so entries 0 and 2 are equal.
  handle_key(app, Key::of(KeyCode::Enter));  // db again: listed twice
  EXPECT_EQ(3u, app.history.entries.size());
  EXPECT_EQ(app.history.entries[0], app.history.entries[2]);

  handle_key(app, Key::character('H'));
  EXPECT_TRUE(std::holds_alternative<Screen::History>(app.trail.current().v));
  EXPECT_EQ(2u, app.trail.breadcrumb(&*app.graph).size()) << "the history screen adds no crumb";
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_EQ(4u, app.history.entries.size()) << "opening a history entry pushes it once more";

  // A signal with one node opens it; the high fan-in signal names one fixture too.
  app.trail = Trail{};
  // After the four gravity and mark rows and the conftest row, row 5 is the unused-fixture signal,
  // which names only spare, fixture 1.
  app.trail.current().selected() = 5;  // "1 fixture defined but never consumed": spare
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_EQ((NodeRef{1, NodeKind::Fixture}), top<Screen::Detail>(app).node);

  // Several nodes: a disambiguation screen, history untouched until a match is opened.
  app.overview.signals[0].nodes = {{0, NodeKind::Fixture}, {1, NodeKind::Fixture}, {2, NodeKind::Fixture}};
  app.trail = Trail{};
  app.trail.current().selected() = 5;
  std::size_t before = app.history.entries.size();
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_EQ(3u, top<Screen::Disambiguation>(app).matches.size());
  EXPECT_EQ(before, app.history.entries.size());
  handle_key(app, Key::character('j'));
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_EQ((NodeRef{1, NodeKind::Fixture}), app.history.entries.front());
}

TEST(InspectNavigation, DirectJump) {
  auto g = suite();
  // The query matches case-insensitively: "LOGOUT" finds only test 1 and opens its detail
  // directly.
  auto one = resolve_direct_jump(g, "LOGOUT");
  EXPECT_EQ((NodeRef{1, NodeKind::Test}), std::get<Screen::Detail>(one.current().v).node);
  auto many = resolve_direct_jump(g, "db");
  const auto& d = std::get<Screen::Disambiguation>(many.current().v);
  EXPECT_EQ("db", d.query);
  // db matches both a fixture and a mark, so a disambiguation screen lists them; no match leaves
  // the overview alone.
  EXPECT_EQ((std::vector<NodeRef>{{0, NodeKind::Fixture}, {0, NodeKind::Mark}}), d.matches) << "fixtures before marks";
  EXPECT_TRUE(resolve_direct_jump(g, "zzz").stack.empty());
}

TEST(InspectNavigation, MergeResetsDetailAndRetriesTheJump) {
  InspectGraph static_tier = tests_only(2);
  // The pending jump to "cache" finds no fixture in a static tier of two tests, so the app stays
  // on the overview.
  auto app = InspectApp::create(std::move(static_tier), "/r", std::string("cache"));
  EXPECT_TRUE(app.trail.stack.empty()) << "no fixture yet";
  // The merge adds fixture cache; the jump is retried and opens it, its source is stored relative
  // to the root "/r", and search.total counts the merged graph's nodes.
  app.merge_phase2(Phase2Data{{entry({{"name", "cache"}, {"source", "/r/conftest.py"}})}, {}, {}});
  EXPECT_EQ((NodeRef{0, NodeKind::Fixture}), top<Screen::Detail>(app).node);
  EXPECT_EQ("conftest.py", app.graph->fixtures[0].source);
  EXPECT_EQ(InspectGraph::node_count(*app.graph), app.search.total);

  // After a key, a merge with a detail on top goes back to the overview.
  app.merge_phase2(Phase2Data{});
  EXPECT_TRUE(app.trail.stack.empty());
  handle_key(app, Key::character('H'));
  app.merge_phase2(Phase2Data{});
  EXPECT_TRUE(std::holds_alternative<Screen::History>(app.trail.current().v)) << "history on top is kept";
}

TEST(InspectNavigation, RefreshPrunesStaleDetailsAndKeepsStaleRefsHarmless) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  app.history.push(NodeRef{2, NodeKind::Test});
  // Details for test 0, test 2 and mark 1 are pushed; the refreshed graph has one test and no
  // marks, so mark 1 and test 2 are popped from the top until test 0, which is valid, is left.
  app.trail.push(Screen{Screen::Detail{0, {0, NodeKind::Test}}});
  app.trail.push(Screen{Screen::Detail{0, {2, NodeKind::Test}}});
  app.trail.push(Screen{Screen::Detail{0, {1, NodeKind::Mark}}});
  auto [tx, rx] = quorvel::channel::unbounded<Phase2Data>();
  app.install_refreshed(tests_only(1), std::move(rx));
  ASSERT_EQ(1u, app.trail.stack.size()) << "pops out-of-range details down to the first valid one";
  EXPECT_EQ("Refreshed", app.flash_message->first);
  EXPECT_TRUE(app.phase2.has_value());
  // The history still names test 2, which no longer exists: drawing and opening survive.
  app.trail = Trail{};
  handle_key(app, Key::character('H'));
  term::Buffer frame(term::Rect{0, 0, 100, 20});
  draw(frame, app);
  // Enter on the stale history entry stays on the history screen, and s opens no source view.
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_TRUE(std::holds_alternative<Screen::History>(app.trail.current().v));
  handle_key(app, Key::character('s'));
  EXPECT_FALSE(app.source_view);
}

TEST(InspectKeys, ModesAndQuitting) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  // In search input, q is typed into the query; the first Esc leaves the search and clears the
  // query, and only a second Esc at the overview quits.
  handle_key(app, Key::character('/'));
  press(app, "q");
  EXPECT_FALSE(app.quit) << "q is typed into the search";
  EXPECT_EQ("q", app.search.query);
  handle_key(app, Key::of(KeyCode::Esc));
  EXPECT_FALSE(app.search_input);
  EXPECT_TRUE(app.search.query.empty());
  EXPECT_FALSE(app.quit);
  handle_key(app, Key::of(KeyCode::Esc));
  EXPECT_TRUE(app.quit);

  // Ctrl-C quits from each of the three modes: normal, search input and source view.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    auto a = InspectApp::create(suite(), "", std::nullopt);
    if (mode == 1) handle_key(a, Key::character('/'));
    if (mode == 2) a.source_view = SourceViewState{};
    handle_key(a, Key::control('c'));
    EXPECT_TRUE(a.quit);
  }

  auto b = InspectApp::create(suite(), "", std::nullopt);
  // The help box stays open while j still moves the selection.
  handle_key(b, Key::character('?'));
  EXPECT_TRUE(b.show_help);
  handle_key(b, Key::character('j'));
  EXPECT_EQ(1u, b.trail.current().selected()) << "navigation works under the help box";
  handle_key(b, Key::character('Q'));
  handle_key(b, Key{KeyCode::Char, 'j', false, true});
  EXPECT_EQ(2u, b.trail.current().selected()) << "Alt+j acts as j";
  // In the source view, ? leaves show_help unchanged, Up at scroll 0 stays at 0, j at 65535 stays
  // at the maximum, and q closes the view without quitting.
  b.source_view = SourceViewState{};
  handle_key(b, Key::character('?'));
  EXPECT_TRUE(b.show_help) << "? does nothing in the source view";
  handle_key(b, Key::of(KeyCode::Up));
  EXPECT_EQ(0, b.source_view->scroll);
  b.source_view->scroll = 65535;
  handle_key(b, Key::character('j'));
  EXPECT_EQ(65535, b.source_view->scroll);
  handle_key(b, Key::character('q'));
  EXPECT_FALSE(b.source_view);
  EXPECT_FALSE(b.quit);
}

TEST(InspectKeys, SourceAndEditorRequests) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  // Overview row 2 is the mark slow; marks have no source, so e only sets a flash message.
  app.trail.current().selected() = 2;  // the mark slow
  handle_key(app, Key::character('e'));
  EXPECT_FALSE(app.editor_request);
  EXPECT_EQ("no source available for marks", app.flash_message->first);
  app.trail.push(Screen{Screen::Detail{0, {2, NodeKind::Fixture}}});  // redis, from a plugin
  handle_key(app, Key::character('s'));
  EXPECT_EQ("no source available for fixtures", app.flash_message->first);
  // The first field of Detail differs from the node index; e requests the detail's own test 1, and
  // s opens its file with a title made of the kind letter and the name.
  app.trail.push(Screen{Screen::Detail{1, {1, NodeKind::Test}}});
  handle_key(app, Key::character('e'));
  EXPECT_EQ((NodeRef{1, NodeKind::Test}), app.editor_request) << "the detail's own node, not its edge";
  handle_key(app, Key::character('s'));
  ASSERT_TRUE(app.source_view);
  EXPECT_EQ("tests/test_a.py", app.source_view->path);
  EXPECT_EQ("T tests/test_a.py::test_logout", app.source_view->title);
}

TEST(InspectSearch, SubstringExpressionsAndScope) {
  auto g = suite();
  std::vector<NodeRef> tests = {{0, NodeKind::Test}, {1, NodeKind::Test}};
  struct Case {
    const char* query;
    std::vector<NodeRef> expected;
  };
  // Plain text matches case-insensitively as a substring, while name() with LOGIN finds nothing;
  // an unclosed mark( and the bare "a|b" find nothing, while | between two name() terms joins
  // both.
  for (const auto& c : std::vector<Case>{{"Login", {{0, NodeKind::Test}}},
                                         {"mark(db)", {{1, NodeKind::Test}}},
                                         {"mark(slow", {}},
                                         {"a|b", {}},
                                         {"name(login)|name(logout)", tests},
                                         {"name(LOGIN)", {}}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.expected, search(g, tests, c.query));
  }

  auto app = InspectApp::create(suite(), "", std::nullopt);
  handle_key(app, Key::character('/'));
  // Before Tab the search covers only the 7 overview rows that carry a node; Tab widens it to
  // every node of the graph and keeps selection 2.
  press(app, "db");
  EXPECT_EQ(7u, app.search.total) << "the overview's rows with a node";
  EXPECT_EQ(3u, app.search.results.size());
  handle_key(app, Key::of(KeyCode::Down));
  handle_key(app, Key::of(KeyCode::Down));
  handle_key(app, Key::of(KeyCode::Tab));
  EXPECT_EQ(InspectGraph::node_count(*app.graph), app.search.total);
  EXPECT_EQ(2u, app.search.selected) << "Tab keeps the selection";
  // Three Backspaces from "db" empty the query, which leaves no results while the global total
  // stays.
  handle_key(app, Key::of(KeyCode::Backspace));
  handle_key(app, Key::of(KeyCode::Backspace));
  handle_key(app, Key::of(KeyCode::Backspace));
  EXPECT_TRUE(app.search.results.empty());
  EXPECT_EQ(InspectGraph::node_count(*app.graph), app.search.total);
  handle_key(app, Key::of(KeyCode::Down));
  EXPECT_EQ(0u, app.search.selected) << "no results: Down does nothing";
  // é is two bytes in UTF-8, and one Backspace removes both.
  handle_key(app, Key::character(0xE9));
  handle_key(app, Key::of(KeyCode::Backspace));
  EXPECT_EQ("", *app.search_input) << "Backspace removes a whole character";
  press(app, "log");
  handle_key(app, Key::of(KeyCode::Enter));
  EXPECT_FALSE(app.search_input);
  EXPECT_EQ(2u, app.search.results.size()) << "Enter keeps the results";
}

TEST(InspectDraw, WidthsAgainstPreviewLength) {
  struct Case {
    std::uint16_t width;
    std::size_t lines;
    std::uint16_t left;
  };
  // Below 80 columns the left pane takes the whole width. At 100 columns the share falls with
  // preview length: 55 up to 9 lines, 50 from 10 to 20, 38 from 21; at 80 columns, 3 lines give 44
  // and 11 give 40.
  for (auto c : std::vector<Case>{{79, 3, 79},
                                  {80, 3, 44},
                                  {80, 11, 40},
                                  {100, 3, 55},
                                  {100, 15, 50},
                                  {100, 25, 38},
                                  {100, 9, 55},
                                  {100, 10, 50},
                                  {100, 20, 50},
                                  {100, 21, 38}}) {
    SCOPED_TRACE(testing::Message() << c.width << " columns, " << c.lines << " lines");
    EXPECT_EQ(c.left, left_width(c.width, c.lines));
  }
}

TEST(InspectDraw, FramesAtOddSizesAndTheHelpBox) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  app.show_help = true;
  // Tiny frames, 0 by 0 included, are drawn only to show that drawing with the help box never
  // fails.
  for (auto [w, h] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 0}, {1, 1}, {2, 2}, {10, 3}, {79, 24}}) {
    term::Buffer frame(term::Rect{0, 0, w, h});
    draw(frame, app);
  }
  term::Buffer frame(term::Rect{0, 0, 60, 10});
  draw(frame, app);
  EXPECT_NE(std::string::npos, frame.row_text(0).find("┌ Help "));
  // At 60 by 10 the help box is cut to the frame height, with its bottom border on row 9.
  EXPECT_NE(std::string::npos, frame.row_text(8).find(" H           History")) << "cut at 10 rows";
  EXPECT_NE(std::string::npos, frame.row_text(9).find("└"));
  EXPECT_EQ("┌", frame.at(10, 0).symbol) << "centred: (60 - 40) / 2";
  EXPECT_EQ("┐", frame.at(49, 0).symbol);

  app.show_help = false;
  term::Buffer narrow(term::Rect{0, 0, 79, 12});
  draw(narrow, app);
  // At 79 columns there is no preview pane; from 80 its title shows on row 1.
  for (std::uint16_t y = 0; y < 12; ++y) EXPECT_EQ(std::string::npos, narrow.row_text(y).find("Preview"));
  term::Buffer wide(term::Rect{0, 0, 80, 12});
  draw(wide, app);
  EXPECT_NE(std::string::npos, wide.row_text(1).find("Preview"));
}

TEST(InspectDraw, LeftPaneOverview) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  app.trail.current().selected() = 2;
  auto pane = build_left_pane(app);
  std::vector<std::string> expected = {" Fixture Gravity",
                                       "  F  db (2 consumers)",
                                       "  F  redis (1 consumers)",
                                       "",
                                       " Marks",
                                       "› M  slow (2 tests)",
                                       "  M  db (1 tests)",
                                       "",
                                       " Conftests",
                                       "  C  tests/conftest.py (2 fixtures)",
                                       "",
                                       " Signals",
                                       "  ⚠  1 fixture defined but never consumed",
                                       "  ⚠  1 fixture consumed by >50% of tests"};
  EXPECT_EQ(expected, texts(pane.lines));
  EXPECT_EQ(5u, pane.selected);

  // Static tier while loading: marks, then the waiting signals line.
  graph::GraphBuilder b;
  b.add_mark_entries({entry({{"name", "slow"}})});
  auto loading = InspectApp::create(std::move(b).build(), "", std::nullopt);
  auto [tx, rx] = quorvel::channel::unbounded<Phase2Data>();
  // With phase two pending, only the static tier's marks show, then blank lines and the signals
  // heading with an hourglass; slow shows 0 tests because the graph has none.
  loading.phase2 = Phase2Wait{std::move(rx), Clock::now()};
  EXPECT_EQ((std::vector<std::string>{" Marks", "› M  slow (0 tests)", "", "", " Signals  ⏳"}),
            texts(build_left_pane(loading).lines));
  // A graph with only tests has no lists to show; once phase two is pending, only the waiting
  // signals line is shown.
  auto no_lists = InspectApp::create(tests_only(2), "", std::nullopt);
  EXPECT_EQ((std::vector<std::string>{" No data loaded"}), texts(build_left_pane(no_lists).lines));
  no_lists.phase2 = std::move(loading.phase2);
  EXPECT_EQ((std::vector<std::string>{" Signals  ⏳"}), texts(build_left_pane(no_lists).lines));
}

TEST(InspectDraw, LeftPaneDetailListsAndStatusLine) {
  auto app = InspectApp::create(suite(), "", std::nullopt);
  // Test 1 with edge 1 selected: the selected edge redis is the line that pane.selected points at,
  // below the Related heading.
  app.trail.push(Screen{Screen::Detail{1, {1, NodeKind::Test}}});
  auto pane = build_left_pane(app);
  auto t = texts(pane.lines);
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ("  Related", t[t.size() - 5]);
  EXPECT_EQ("› F  redis", t[t.size() - 3]);
  EXPECT_EQ(pane.lines.size() - 3, pane.selected);

  term::Buffer frame(term::Rect{0, 0, 120, 20});
  draw(frame, app);
  EXPECT_EQ(" ○ overview › T tests/test_a.py::test_logout", rtrim(frame.row_text(0)));
  // The status row for a test offers Source and Edit; for a mark, Source is left out.
  EXPECT_NE(std::string::npos, frame.row_text(19).find("H History  s Source  e Edit"));
  app.trail.push(Screen{Screen::Detail{0, {0, NodeKind::Mark}}});
  draw(frame, app);
  EXPECT_EQ(std::string::npos, frame.row_text(19).find("Source")) << "a mark has no file";

  app.trail.push(Screen{Screen::History{}});
  EXPECT_EQ((std::vector<std::string>{" No history yet"}), texts(build_left_pane(app).lines));
  // History lists newest first, so the fixture pushed last comes before the mark.
  app.history.push({0, NodeKind::Mark});
  app.history.push({0, NodeKind::Fixture});
  auto hist = build_left_pane(app);
  EXPECT_EQ((std::vector<std::string>{" F  db", " M  db"}), texts(hist.lines));
  EXPECT_EQ(term::Color::Cyan, hist.lines[0].style.bg) << "the whole selected line is highlighted";

  handle_key(app, Key::character('/'));
  press(app, "d");
  draw(frame, app);
  // While typing, the status row shows the query, the match count and the search hints; after
  // Enter it returns to the normal hints and keeps the match count.
  EXPECT_EQ(" /d  2/2 matches  Tab global  Esc Cancel  Enter Accept  ↑/↓ Navigate", rtrim(frame.row_text(19)));
  handle_key(app, Key::of(KeyCode::Enter));
  draw(frame, app);
  EXPECT_EQ(" q Quit  / Search  ? Help  j/k Navigate  2/2 matches", rtrim(frame.row_text(19)));
}

TEST(InspectPanes, DetailAndPreviewLines) {
  auto g = suite();
  EXPECT_EQ((std::vector<std::string>{"T tests/test_b.py::test_other", "", "  async: no"}),
            texts(detail::render_detail(g, {2, NodeKind::Test})));
  // A test with no fixtures or variants renders three lines and offers no edges to select.
  EXPECT_TRUE(detail::collect_selectable_edges(g, {2, NodeKind::Test}).empty());
  EXPECT_EQ(
      (std::vector<std::string>{"F db", "", "  scope: function", "  binding: fixture", "  autouse: no", "  async: no",
                                "  source: tests/conftest.py", "", "  Consumers", "    T tests/test_a.py::test_login",
                                "    T tests/test_a.py::test_logout", "", "  Defined In", "    C tests/conftest.py"}),
      texts(detail::render_detail(g, {0, NodeKind::Fixture})));
  // Selectable edges follow the order of the detail: consumers first, then the defining conftest.
  EXPECT_EQ((std::vector<NodeRef>{{0, NodeKind::Test}, {1, NodeKind::Test}, {0, NodeKind::Conftest}}),
            detail::collect_selectable_edges(g, {0, NodeKind::Fixture}));
  EXPECT_EQ((std::vector<std::string>{"P rp", "", "", "  Fixtures", "    F redis"}),
            texts(detail::render_detail(g, {0, NodeKind::Plugin})));
  g.marks.push_back(graph::MarkNode{"lonely", {}});
  EXPECT_EQ((std::vector<std::string>{"M lonely", "", "  used_by_count: 0"}),
            texts(detail::render_detail(g, {2, NodeKind::Mark})));
  EXPECT_EQ((std::vector<std::string>{"M lonely", ""}), texts(detail::render_preview(g, {2, NodeKind::Mark})));

  auto p = with_consumers(5, {5, 3});
  p.fixtures[0].source = "c.py";
  auto lines = texts(detail::render_preview(p, {0, NodeKind::Fixture}));
  // The preview shows at most 3 consumers; with 5 it adds a line for the 2 left over.
  EXPECT_EQ((std::vector<std::string>{"F f0", "", "  scope: function", "  source: c.py", "", "  Consumers (5)",
                                      "    T t0", "    T t1", "    T t2", "  · · · 2 more"}),
            lines);
  EXPECT_EQ("    T t2", texts(detail::render_preview(p, {1, NodeKind::Fixture})).back()) << "no more line at exactly 3";

  graph::GraphBuilder b;
  b.add_test_entries({entry({{"name", "m.py::t[1]"}}), entry({{"name", "m.py::t[2]"}})});
  b.resolve_edges();
  auto cases = std::move(b).build();
  // Parameters come from the bracketed suffix; each variant lists the other tests that share its
  // base name.
  EXPECT_EQ((std::vector<std::string>{"T m.py::t[1]", "", "  async: no", "  param_id: 1", "  param_count: 2", "",
                                      "  Variants", "    T m.py::t[2]"}),
            texts(detail::render_detail(cases, {0, NodeKind::Test})));
}

TEST(InspectSource, GutterWidthAndLineSplitting) {
  TempTree tree;
  std::string nine, ten;
  for (int i = 1; i <= 9; ++i) nine += "x\n";
  ten = nine + "y";
  tree.add("nine.py", nine);
  tree.add("ten.py", ten);
  tree.add("crlf.py", "a\r\nb\r\n");
  // The gutter width follows the digit count of the line count: 9 lines give one digit, 10 give
  // two.
  auto n = texts(read_source_lines((tree / "nine.py").string(), "nine.py"));
  ASSERT_EQ(9u, n.size());
  EXPECT_EQ(" 1 │ x", n[0]);
  auto t = texts(read_source_lines((tree / "ten.py").string(), "ten.py"));
  ASSERT_EQ(10u, t.size()) << "a last line without a line break still shows";
  EXPECT_EQ("  1 │ x", t[0]);
  EXPECT_EQ(" 10 │ y", t[9]);
  // CRLF endings are stripped, and a missing file becomes a single line with the system error
  // text.
  EXPECT_EQ((std::vector<std::string>{" 1 │ a", " 2 │ b"}),
            texts(read_source_lines((tree / "crlf.py").string(), "crlf.py")));
  EXPECT_EQ((std::vector<std::string>{"  Error reading gone.py: No such file or directory"}),
            texts(read_source_lines((tree / "gone.py").string(), "gone.py")));

  auto g = suite();
  // Only nodes with a file get a location; plugin fixtures and marks get none.
  EXPECT_EQ("tests/test_a.py", node_source_location(g, {0, NodeKind::Test})->path);
  EXPECT_FALSE(node_source_location(g, {2, NodeKind::Fixture})) << "a plugin's fixture";
  EXPECT_FALSE(node_source_location(g, {0, NodeKind::Mark}));
  // Relative paths are joined onto the root, while absolute paths stay as given.
  EXPECT_EQ("/r/tests/a.py", resolve_against_root("/r", "tests/a.py"));
  EXPECT_EQ("/abs/a.py", resolve_against_root("/r", "/abs/a.py"));
}

TEST(InspectSource, EditorGetsLineAndPathWithoutAShell) {
  TempTree tree;
  std::string log = (tree / "argv.txt").string();
  // The script appends each argument to argv.txt on its own line, so the log shows the exact argv
  // the editor received.
  tree.add("editor.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log + "'; done\n");
  std::filesystem::permissions((tree / "editor.sh").string(), std::filesystem::perms::owner_all);
  tree.add("killed.sh", "#!/bin/sh\nkill -9 $$\n");
  std::filesystem::permissions((tree / "killed.sh").string(), std::filesystem::perms::owner_all);
  std::string saved_visual = std::getenv("VISUAL") ? std::getenv("VISUAL") : "";
  setenv("VISUAL", (tree / "editor.sh").string().c_str(), 1);
  // An empty result means the editor ran and exited normally; it got +line first, then the path.
  EXPECT_FALSE(open_in_editor("/r/tests/test_a.py", 1));
  std::ifstream in(log);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ("+1", a);
  EXPECT_EQ("/r/tests/test_a.py", b);

  setenv("VISUAL", "", 1);
  setenv("EDITOR", "ignored", 1);
  auto empty = open_in_editor("x", 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ("could not start editor '': VISUAL is empty", *empty) << "an empty VISUAL still wins over EDITOR";
  unsetenv("VISUAL");
  setenv("EDITOR", "code -w", 1);
  auto spaced = open_in_editor("x", 1);
  ASSERT_TRUE(spaced);
  EXPECT_EQ("could not start editor 'code -w': No such file or directory", *spaced) << "taken whole, not split";
  // A non-zero exit and a death by signal are both reported with the program name.
  setenv("EDITOR", "false", 1);
  EXPECT_EQ("editor exited with status 1 ('false')", open_in_editor("x", 1));
  setenv("EDITOR", (tree / "killed.sh").string().c_str(), 1);
  EXPECT_EQ(fmt::format("editor ended by signal 9 (Killed) ('{}')", (tree / "killed.sh").string()),
            open_in_editor("x", 1));
  unsetenv("EDITOR");
  // With neither VISUAL nor EDITOR set, the program falls back to vi.
  EXPECT_EQ("vi", editor_program());
  if (!saved_visual.empty()) setenv("VISUAL", saved_visual.c_str(), 1);
}

TEST(InspectLoader, StaticTierNarrowing) {
  // --affected asks the interpreter where its modules come from.
  quorvel::testing::ensure_python();
  TempTree tree;
  tree.add("tests/test_a.py",
           "import quorvel as qor\n\n@qor.mark.slow\ndef test_x():\n    pass\n\ndef test_y():\n    pass\n");
  tree.add("tests/test_b.py", "def test_z(:\n");  // does not parse: contributes nothing
  // Marked by a loop the reading does not follow: whether `mark(slow)` selects it is unknown.
  tree.add("tests/test_c.py",
           "import quorvel as qor\n\ndef test_w():\n    pass\n\nfor t in (test_w,):\n    qor.mark.slow(t)\n");
  // test_a gives two tests, one marked slow; test_b gives nothing; test_c gives one test whose
  // mark is unknown; the registered marker adds a second mark.
  quorvel::config::Config config;
  config.rootdir = tree.root();
  config.markers.names = {"registered"};
  std::vector<std::string> files = {(tree / "tests/test_a.py").string(), (tree / "tests/test_b.py").string(),
                                    (tree / "tests/test_c.py").string()};
  // Returns tests and marks, or 99 for both when the build fails, so a failure also breaks the
  // count comparisons.
  auto count = [&](quorvel::config::cli::InspectArgs args) -> std::pair<std::size_t, std::size_t> {
    auto g = build_phase1_graph(args, config, files);
    EXPECT_TRUE(g.ok());
    return g.ok() ? std::make_pair(g->tests.size(), g->marks.size()) : std::make_pair(std::size_t{99}, std::size_t{99});
  };
  quorvel::config::cli::InspectArgs args;
  EXPECT_EQ(std::make_pair(std::size_t{3}, std::size_t{2}), count(args)) << "registered marks are listed too";
  args.filter.expression = "autouse()";
  EXPECT_EQ(0u, count(args).first) << "a field tests lack reads as false";
  args.filter.expression = "not autouse()";
  EXPECT_EQ(3u, count(args).first);
  args.filter.expression = "mark(slow)";
  // test_x and test_w, whose mark is unknown, remain; the negated form keeps test_y and test_w.
  EXPECT_EQ(2u, count(args).first) << "an unknown mark keeps the test";
  args.filter.expression = "not mark(slow)";
  EXPECT_EQ(2u, count(args).first) << "an unknown mark keeps the test";
  args.filter.expression.reset();
  args.failed_filter.ff = true;
  EXPECT_EQ(3u, count(args).first) << "--ff filters nothing";
  args.failed_filter = {};
  args.failed_filter.lf = true;
  // With --lf and no recorded failures, no test remains while the two marks stay.
  EXPECT_EQ(std::make_pair(std::size_t{0}, std::size_t{2}), count(args)) << "no recorded failure: no test, marks stay";
  args.failed_filter = {};
  args.filter.affected = "";
  EXPECT_EQ(3u, count(args).first) << "a failed narrowing keeps every file";

  quorvel::config::cli::InspectArgs bad;
  // An unclosed expression makes the build fail with a message that is not empty.
  bad.filter.expression = "mark(";
  auto g = build_phase1_graph(bad, config, files);
  ASSERT_FALSE(g.ok());
  EXPECT_FALSE(g.error().message().empty());
}
