/*
 * Turns query result rows into an InspectGraph. GraphBuilder keeps name-to-index maps next to
 * graph_, so each add_* call skips names already present and links can be stored as vector
 * indexes. Tests and fixtures have to be added before add_fixture_dep_entries, which drops names
 * it cannot find. resolve_edges then links the marks recorded while adding tests, groups fixtures
 * by conftest file and plugin, and ties parametrised cases together; build() moves the graph out.
 * Each linking step seeds hash sets from the existing edge lists, so running it again adds no
 * duplicate edges.
 */
#include "inspect/graph/builder.h"

#include <optional>
#include <unordered_set>

#include "util/text.h"

namespace quorvel::inspect::graph {
namespace {

// A missing key gives the fallback, which is empty by default.
std::string field(const query::QueryEntry& e, std::string_view name, std::string_view fallback = {}) {
  const std::string* v = e.get(name);
  return v ? *v : std::string(fallback);
}

// Only the exact text "true" counts as set.
bool flag(const query::QueryEntry& e, std::string_view name) {
  const std::string* v = e.get(name);
  return v && *v == "true";
}

// Splits on commas and drops empty pieces but does not trim them: "a,,b," gives ["a", "b"], while
// "a, b" gives "a" and " b".
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Where the last part of a test id (after its last "::") begins, when that part names a
// parametrised case: it ends with "]" and holds a "[". A "[" elsewhere, such as in a directory
// name (routes/[id]/test_page.py), says nothing about cases.
std::optional<std::size_t> case_part(std::string_view name) {
  // For "tests/t.py::test_a[1-2]" this returns the index where "test_a" starts. For a name without
  // "::", the whole name is checked.
  auto sep = name.rfind("::");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 2;
  if (name.size() <= start || name.back() != ']' || name.find('[', start) == std::string_view::npos)
    return std::nullopt;
  return start;
}

template <typename T>
std::unordered_set<T> seed(const std::vector<T>& items) {
  return std::unordered_set<T>(items.begin(), items.end());
}

}  // namespace

// The maps are rebuilt from the graph's vectors so further entries can be merged into it. For
// duplicate names, emplace keeps the first index. Existing mark links are already in the vectors,
// so nothing goes into pending_marks_.
GraphBuilder GraphBuilder::from_graph(InspectGraph graph) {
  GraphBuilder b;
  b.graph_ = std::move(graph);
  auto& g = b.graph_;
  for (std::uint32_t i = 0; i < g.fixtures.size(); ++i) b.fixtures_.emplace(g.fixtures[i].name, i);
  for (std::uint32_t i = 0; i < g.tests.size(); ++i) b.tests_.emplace(g.tests[i].name, i);
  for (std::uint32_t i = 0; i < g.marks.size(); ++i) b.marks_.emplace(g.marks[i].name, i);
  for (std::uint32_t i = 0; i < g.conftests.size(); ++i) b.conftests_.emplace(g.conftests[i].path, i);
  for (std::uint32_t i = 0; i < g.plugins.size(); ++i) b.plugins_.emplace(g.plugins[i].name, i);
  return b;
}

// A duplicate test name is skipped along with its marks. Mark names are kept per test index until
// resolve_edges, so marks listed before add_mark_entries still resolve.
void GraphBuilder::add_test_entries(const std::vector<query::QueryEntry>& entries) {
  for (const auto& e : entries) {
    std::string name = field(e, "name");
    if (tests_.contains(name)) continue;
    auto index = static_cast<std::uint32_t>(graph_.tests.size());
    TestNode t;
    t.name = name;
    t.is_async = flag(e, "async");
    graph_.tests.push_back(std::move(t));
    tests_.emplace(std::move(name), index);
    auto marks = pieces(field(e, "mark"));
    if (!marks.empty()) pending_marks_[index] = std::move(marks);
  }
}

// Marks are added without tests; resolve_edges attaches the tests later.
void GraphBuilder::add_mark_entries(const std::vector<query::QueryEntry>& entries) {
  for (const auto& e : entries) {
    std::string name = field(e, "name");
    if (marks_.contains(name)) continue;
    marks_.emplace(name, static_cast<std::uint32_t>(graph_.marks.size()));
    graph_.marks.push_back(MarkNode{std::move(name), {}});
  }
}

void GraphBuilder::add_fixture_entries(const std::vector<query::QueryEntry>& entries) {
  for (const auto& e : entries) {
    std::string name = field(e, "name");
    if (fixtures_.contains(name)) continue;
    FixtureNode f;
    f.name = name;
    // Defaults apply when the key is missing: binding "fixture" and scope "function". A missing
    // source stays empty, and resolve_edges treats an empty source as having no file.
    f.binding = field(e, "type", "fixture");
    f.scope = field(e, "scope", "function");
    f.source = field(e, "source");
    f.description = field(e, "description");
    f.autouse = flag(e, "autouse");
    f.is_async = flag(e, "async");
    fixtures_.emplace(std::move(name), static_cast<std::uint32_t>(graph_.fixtures.size()));
    graph_.fixtures.push_back(std::move(f));
  }
}

void GraphBuilder::add_plugin_entries(const std::vector<query::QueryEntry>& entries) {
  for (const auto& e : entries) {
    std::string name = field(e, "name");
    if (plugins_.contains(name)) continue;
    PluginNode p;
    p.name = name;
    p.protocols = pieces(field(e, "protocol"));
    plugins_.emplace(std::move(name), static_cast<std::uint32_t>(graph_.plugins.size()));
    graph_.plugins.push_back(std::move(p));
  }
}

// The prefix is the root with exactly one trailing slash, so both "/repo" and "/repo/" strip
// "/repo/" from "/repo/tests/t.py::f". The guards are seeded from existing links, so repeated
// calls or repeated names never add the same edge twice.
void GraphBuilder::add_fixture_dep_entries(const std::vector<query::QueryEntry>& entries, std::string_view root) {
  std::string prefix;
  if (!root.empty()) prefix = root.back() == '/' ? std::string(root) : std::string(root) + "/";
  std::vector<std::unordered_set<std::uint32_t>> test_guard(graph_.tests.size());
  for (std::size_t i = 0; i < graph_.tests.size(); ++i) test_guard[i] = seed(graph_.tests[i].fixtures);
  std::vector<std::unordered_set<NodeRef>> fixture_guard(graph_.fixtures.size());
  for (std::size_t i = 0; i < graph_.fixtures.size(); ++i) fixture_guard[i] = seed(graph_.fixtures[i].consumers);

  for (const auto& e : entries) {
    std::string_view id;
    std::string id_text = field(e, "test_node_id");
    id = id_text;
    if (!prefix.empty() && id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
    // The exact id is tried first. Only when it is unknown is the case id cut off, so
    // "tests/t.py::test_a[x-1]" falls back to "tests/t.py::test_a".
    auto it = tests_.find(id);
    if (it == tests_.end()) {
      // A function name holds no "[": the first one of the last part opens the case id.
      if (auto part = case_part(id)) it = tests_.find(id.substr(0, id.find('[', *part)));
    }
    if (it == tests_.end()) continue;
    std::uint32_t t = it->second;
    // Each name in the comma list is trimmed. Unknown fixture names are dropped, and a known one
    // is linked in both directions.
    std::string names = field(e, "fixture_names");
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = names.find(',', start);
      std::string_view piece = util::trim(
          std::string_view(names).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) {
        auto f = fixtures_.find(piece);
        if (f != fixtures_.end()) {
          std::uint32_t fi = f->second;
          if (test_guard[t].insert(fi).second) graph_.tests[t].fixtures.push_back(fi);
          NodeRef ref{t, NodeKind::Test};
          if (fixture_guard[fi].insert(ref).second) graph_.fixtures[fi].consumers.push_back(ref);
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
}

void GraphBuilder::resolve_edges() {
  auto& g = graph_;
  // 1. Marks of tests.
  auto pending = std::move(pending_marks_);
  pending_marks_.clear();
  std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> test_marks, mark_tests;
  for (auto& [t, names] : pending) {
    // Test indexes past the end of the tests vector are skipped.
    if (t >= g.tests.size()) continue;
    // Guard sets are seeded lazily from existing links, and only for tests and marks that are
    // touched here.
    auto [tm, fresh] = test_marks.try_emplace(t);
    if (fresh) tm->second = seed(g.tests[t].marks);
    for (const auto& name : names) {
      std::uint32_t m;
      if (auto it = marks_.find(name); it != marks_.end()) {
        m = it->second;
      } else {
        // An unknown mark name creates a new mark node, so every recorded mark of a test gets
        // linked.
        m = static_cast<std::uint32_t>(g.marks.size());
        g.marks.push_back(MarkNode{name, {}});
        marks_.emplace(name, m);
      }
      auto [mt, mfresh] = mark_tests.try_emplace(m);
      if (mfresh) mt->second = seed(g.marks[m].tests);
      if (tm->second.insert(m).second) g.tests[t].marks.push_back(m);
      if (mt->second.insert(t).second) g.marks[m].tests.push_back(t);
    }
  }
  // 2. Files that define fixtures.
  std::vector<std::unordered_set<std::uint32_t>> conftest_guard(g.conftests.size());
  for (std::size_t i = 0; i < g.conftests.size(); ++i) conftest_guard[i] = seed(g.conftests[i].fixtures);
  // Fixtures are grouped into conftest nodes by their exact source string. A new node and its
  // guard set are appended together, so index c is valid in both.
  for (std::uint32_t fi = 0; fi < g.fixtures.size(); ++fi) {
    const std::string& source = g.fixtures[fi].source;
    if (source.empty() || source.starts_with("<plugin:")) continue;
    // A fixture without a file of its own (the Python half says "<builtin>") has no
    // location to show.
    if (source.front() == '<') continue;
    std::uint32_t c;
    if (auto it = conftests_.find(source); it != conftests_.end()) {
      c = it->second;
    } else {
      c = static_cast<std::uint32_t>(g.conftests.size());
      g.conftests.push_back(ConftestNode{source, {}});
      conftest_guard.emplace_back();
      conftests_.emplace(source, c);
    }
    // The fixture's conftest is overwritten on each run with the node matching its current source.
    g.fixtures[fi].conftest = c;
    if (conftest_guard[c].insert(fi).second) g.conftests[c].fixtures.push_back(fi);
  }
  // 3. Plugins that provide fixtures.
  if (!g.plugins.empty()) {
    std::vector<std::unordered_set<std::uint32_t>> plugin_guard(g.plugins.size());
    for (std::size_t i = 0; i < g.plugins.size(); ++i) plugin_guard[i] = seed(g.plugins[i].fixtures);
    for (std::uint32_t fi = 0; fi < g.fixtures.size(); ++fi) {
      std::string_view source = g.fixtures[fi].source;
      // The expected form is "<plugin:NAME>". The size check makes substr(8, size−9) valid, and
      // "<plugin:x>" looks up "x". An unknown plugin name leaves the fixture unlinked.
      if (source.size() < 9 || !source.starts_with("<plugin:") || source.back() != '>') continue;
      auto it = plugins_.find(source.substr(8, source.size() - 9));
      if (it == plugins_.end()) continue;
      g.fixtures[fi].plugin = it->second;
      if (plugin_guard[it->second].insert(fi).second) g.plugins[it->second].fixtures.push_back(fi);
    }
  }
  // 4. Parametrised cases.
  std::unordered_map<std::string, std::vector<std::uint32_t>> groups;
  // param is the text after the last "[" with any trailing "]" removed, and the group key is the
  // name before it. For "m::t[a-b]" the param is "a-b" and the key is "m::t".
  for (std::uint32_t t = 0; t < g.tests.size(); ++t) {
    const std::string& name = g.tests[t].name;
    if (!case_part(name)) continue;
    auto bracket = name.rfind('[');
    std::string param = name.substr(bracket + 1);
    while (!param.empty() && param.back() == ']') param.pop_back();
    g.tests[t].param = std::move(param);
    auto [it, fresh] = groups.try_emplace(name.substr(0, bracket));
    it->second.push_back(t);
  }
  // A group of one keeps its param but gets no count or siblings. Larger groups rebuild siblings
  // from scratch on every call: three cases each get param_count 3 and two siblings.
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    for (auto t : members) {
      g.tests[t].param_count = static_cast<std::uint32_t>(members.size());
      g.tests[t].siblings.clear();
      for (auto o : members)
        if (o != t) g.tests[t].siblings.push_back(o);
    }
  }
}

// Callable only on an rvalue, as in std::move(builder).build(). It leaves graph_ moved from.
InspectGraph GraphBuilder::build() && { return std::move(graph_); }

}  // namespace quorvel::inspect::graph
