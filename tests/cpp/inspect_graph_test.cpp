/*
 * Tests the inspect graph model and the builder that fills it from query entries. Tests, fixtures,
 * marks, conftests and plugins are held in vectors and link to each other by index, with NodeRef
 * pairing an index with a kind. The builder takes entries stage by stage: tests and marks first,
 * then fixtures, plugins and fixture dependencies, often on a graph carried over through
 * from_graph. Most tests call resolve_edges before the rvalue-qualified build, which consumes the
 * builder.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/graph/builder.h"
#include "inspect/graph/model.h"

using namespace quorvel::inspect::graph;
using quorvel::query::QueryEntry;

namespace {

// Sets each pair in the order given, so a repeated key ends up with whatever set makes of the
// later value.
QueryEntry entry(std::vector<std::pair<std::string, std::string>> fields) {
  QueryEntry e;
  for (auto& [k, v] : fields) e.set(k, v);
  return e;
}

// Reads g.marks by each stored index, so every index in t.marks has to lie within the graph's
// marks.
std::vector<std::string> mark_names(const InspectGraph& g, const TestNode& t) {
  std::vector<std::string> out;
  for (auto m : t.marks) out.push_back(g.marks[m].name);
  return out;
}

// An empty source and the "function" scope are what the builder itself gives a fixture entry that
// omits them.
FixtureNode fixture(std::string name, std::string source = "", std::string scope = "function") {
  FixtureNode f;
  f.name = std::move(name);
  f.source = std::move(source);
  f.scope = std::move(scope);
  return f;
}

// Mark numbers are indexes into InspectGraph::marks and are not checked here.
TestNode test(std::string name, std::vector<std::uint32_t> marks = {}) {
  TestNode t;
  t.name = std::move(name);
  t.marks = std::move(marks);
  return t;
}

}  // namespace

TEST(InspectGraph, NodeRefsNamesAndQueryEntries) {
  InspectGraph g;
  g.fixtures = {fixture("db", "c.py", "module"), fixture("cache")};
  g.tests = {test("t0", {0, 1, 7}), test("t1"), test("t2")};
  g.marks = {MarkNode{"slow", {}}, MarkNode{"db", {}}};
  g.conftests = {ConftestNode{"tests/conftest.py", {}}};
  // Refs are grouped by kind (tests, fixtures, marks, conftests), each group in index order; three
  // tests, two fixtures, two marks and one conftest give these eight refs.
  auto refs = InspectGraph::all_node_refs(g);
  std::vector<NodeRef> expected = {{0, NodeKind::Test},    {1, NodeKind::Test},    {2, NodeKind::Test},
                                   {0, NodeKind::Fixture}, {1, NodeKind::Fixture}, {0, NodeKind::Mark},
                                   {1, NodeKind::Mark},    {0, NodeKind::Conftest}};
  EXPECT_EQ(expected, refs);
  EXPECT_TRUE(InspectGraph::all_node_refs(InspectGraph{}).empty());
  EXPECT_EQ("tests/conftest.py", InspectGraph::node_name(g, {0, NodeKind::Conftest}));
  EXPECT_EQ("", InspectGraph::node_name(g, {9, NodeKind::Test})) << "a stale reference names nothing";

  // Mark 7 has no node, so only marks 0 and 1 are joined with commas.
  auto t0 = InspectGraph::node_query_entry(g, {0, NodeKind::Test});
  EXPECT_EQ("slow,db", *t0.get("mark")) << "an index past the marks is skipped";
  auto t1 = InspectGraph::node_query_entry(g, {1, NodeKind::Test});
  ASSERT_NE(nullptr, t1.get("mark"));
  EXPECT_EQ("", *t1.get("mark"));
  // A fixture's query entry carries its name alone, not its source or scope.
  auto f = InspectGraph::node_query_entry(g, {0, NodeKind::Fixture});
  EXPECT_EQ(1u, f.fields.size());
  EXPECT_EQ("db", *f.get("name"));
}

TEST(InspectGraph, RelativizePathsByWholeComponents) {
  InspectGraph g;
  g.fixtures = {fixture("a", "/rx/conftest.py"), fixture("b", "/r/conftest.py"), fixture("c", "<plugin:p>")};
  g.tests = {test("/r/tests/test_a.py::test_x"), test("other/test_b.py::t")};
  g.conftests = {ConftestNode{"/r/sub/conftest.py", {}}};
  g.marks = {MarkNode{"/r/m", {}}};
  // A prefix counts only at a component boundary: "/rx/conftest.py" shares the characters of "/r"
  // but not its directory, while "/r/conftest.py" drops to "conftest.py".
  InspectGraph::relativize_paths(g, "/r");
  EXPECT_EQ("/rx/conftest.py", g.fixtures[0].source);
  EXPECT_EQ("conftest.py", g.fixtures[1].source);
  EXPECT_EQ("<plugin:p>", g.fixtures[2].source);
  EXPECT_EQ("tests/test_a.py::test_x", g.tests[0].name);
  EXPECT_EQ("other/test_b.py::t", g.tests[1].name);
  EXPECT_EQ("sub/conftest.py", g.conftests[0].path);
  EXPECT_EQ("/r/m", g.marks[0].name) << "marks are not paths";
  // An empty root strips nothing, so paths left unchanged by the first pass stay as they are.
  InspectGraph::relativize_paths(g, "");
  EXPECT_EQ("/rx/conftest.py", g.fixtures[0].source);
}

TEST(InspectGraphBuilder, StaticStageTestsAndMarks) {
  GraphBuilder b;
  // The mark text ",slow,, db," is split on commas and empty pieces are dropped, so t1 gets "slow"
  // and " db", the latter with its space kept.
  b.add_test_entries({entry({{"name", "m.py::t1"}, {"async", "true"}, {"mark", ",slow,, db,"}}),
                      entry({{"name", "m.py::t1"}, {"mark", "other"}}),
                      entry({{"name", "m.py::t2"}, {"mark", "ghost"}})});
  b.add_mark_entries(
      {entry({{"name", "slow"}, {"used_in", "m.py"}}), entry({{"name", " db"}}), entry({{"name", "slow"}})});
  b.resolve_edges();
  InspectGraph g = std::move(b).build();
  ASSERT_EQ(2u, g.tests.size()) << "a repeated name is one test";
  EXPECT_TRUE(g.tests[0].is_async);
  EXPECT_FALSE(g.tests[1].is_async);
  EXPECT_EQ((std::vector<std::string>{"slow", " db"}), mark_names(g, g.tests[0])) << "no trimming, first entry wins";
  // The repeated "slow" entry makes no second node, and " db" matches the test's mark exactly, so
  // the marks are slow, " db" and then ghost from t2.
  ASSERT_EQ(3u, g.marks.size()) << "a mark only a test names gets a node after the entries' marks";
  EXPECT_EQ("ghost", g.marks[2].name);
  EXPECT_EQ((std::vector<std::uint32_t>{1}), g.marks[2].tests);
  EXPECT_EQ((std::vector<std::uint32_t>{0}), g.marks[0].tests);
}

TEST(InspectGraphBuilder, PythonStageFixturesPluginsAndDependencies) {
  GraphBuilder first;
  first.add_test_entries({entry({{"name", "tests/test_a.py::test_x"}}), entry({{"name", "tests/test_a.py::test_p"}})});
  first.resolve_edges();
  // from_graph keeps the two tests at indexes 0 and 1, which the dependency entries below refer
  // to.
  auto b = GraphBuilder::from_graph(std::move(first).build());
  // db's second definition is dropped whole, so other/conftest.py never becomes a conftest node;
  // five distinct names make five fixtures.
  b.add_fixture_entries({
      entry({{"name", "db"}, {"source", "tests/conftest.py"}, {"scope", "module"}, {"autouse", "true"}}),
      entry({{"name", "db"}, {"source", "other/conftest.py"}}),
      entry({{"name", "cache"}, {"source", "<plugin:redis>"}, {"type", "factory"}}),
      entry({{"name", "lost"}, {"source", "<plugin:nobody>"}}),
      entry({{"name", "bare"}}),
      entry({{"name", "tmp"}, {"source", "<builtin>"}}),
  });
  // The duplicate redis entry adds no plugin, and "reporter,,cli" loses its empty piece just as
  // marks do.
  b.add_plugin_entries({entry({{"name", "redis"}, {"protocol", "reporter,,cli"}}), entry({{"name", "redis"}})});
  // Node ids lose the "/r/" prefix before matching. The names " db , cache,,db,nope" are trimmed
  // and the duplicate db and the unknown nope are dropped, giving fixtures 0 and 1. The test in
  // unknown.py matches no test node and links nothing.
  b.add_fixture_dep_entries(
      {entry({{"test_node_id", "/r/tests/test_a.py::test_x"}, {"fixture_names", " db , cache,,db,nope"}}),
       entry({{"test_node_id", "/r/tests/test_a.py::test_x"}, {"fixture_names", "db"}}),
       entry({{"test_node_id", "/r/tests/test_a.py::test_p[1]"}, {"fixture_names", "db"}}),
       entry({{"test_node_id", "/r/tests/unknown.py::t"}, {"fixture_names", "db"}})},
      "/r/");
  b.resolve_edges();
  b.resolve_edges();  // running it again duplicates nothing
  InspectGraph g = std::move(b).build();

  ASSERT_EQ(5u, g.fixtures.size());
  const auto& db = g.fixtures[0];
  EXPECT_EQ("tests/conftest.py", db.source) << "the first definition of a name wins";
  EXPECT_EQ("module", db.scope);
  EXPECT_TRUE(db.autouse);
  EXPECT_EQ("fixture", db.binding);
  EXPECT_EQ("function", g.fixtures[1].scope);
  EXPECT_EQ("factory", g.fixtures[1].binding);

  ASSERT_EQ(1u, g.conftests.size()) << "plugin, empty and built-in sources make no file node";
  EXPECT_EQ((std::vector<std::uint32_t>{0}), g.conftests[0].fixtures);
  EXPECT_EQ(0u, db.conftest);
  // cache came from <plugin:redis>, so it links to plugin 0 and has no conftest.
  EXPECT_EQ(0u, g.fixtures[1].plugin);
  EXPECT_FALSE(g.fixtures[1].conftest);
  EXPECT_FALSE(g.fixtures[2].plugin) << "a plugin with no node is ignored";
  EXPECT_FALSE(g.fixtures[3].conftest);
  EXPECT_FALSE(g.fixtures[4].conftest);
  ASSERT_EQ(1u, g.plugins.size());
  EXPECT_EQ((std::vector<std::string>{"reporter", "cli"}), g.plugins[0].protocols);
  EXPECT_EQ((std::vector<std::uint32_t>{1}), g.plugins[0].fixtures);

  EXPECT_EQ((std::vector<std::uint32_t>{0, 1}), g.tests[0].fixtures);
  // test_p[1] was never collected, so its dependencies land on test_p at index 1.
  EXPECT_EQ((std::vector<std::uint32_t>{0}), g.tests[1].fixtures) << "a case id falls back to its test function";
  EXPECT_EQ((std::vector<NodeRef>{{0, NodeKind::Test}, {1, NodeKind::Test}}), db.consumers);
}

TEST(InspectGraphBuilder, DependencyRootPrefixForms) {
  for (std::string root : {"/r", "/r/", ""}) {
    SCOPED_TRACE(root);
    GraphBuilder b;
    // With an empty root nothing is stripped from the id, so the test name must carry the full
    // "/r/" path to match.
    b.add_test_entries({entry({{"name", root.empty() ? "/r/tests/a.py::t" : "tests/a.py::t"}})});
    b.add_fixture_entries({entry({{"name", "db"}})});
    // resolve_edges is not called here, yet the dependency still links test 0 to fixture 0.
    b.add_fixture_dep_entries({entry({{"test_node_id", "/r/tests/a.py::t"}, {"fixture_names", "db"}})}, root);
    InspectGraph g = std::move(b).build();
    EXPECT_EQ((std::vector<std::uint32_t>{0}), g.tests[0].fixtures);
  }
}

TEST(InspectGraphBuilder, ParametrisedCasesBecomeSiblings) {
  GraphBuilder b;
  b.add_test_entries({entry({{"name", "m.py::test_p[1]"}}), entry({{"name", "m.py::test_p[2]"}}),
                      entry({{"name", "m.py::test_q[x]"}}), entry({{"name", "m.py::test_r[a]]"}}),
                      entry({{"name", "m.py::plain"}})});
  b.resolve_edges();
  InspectGraph g = std::move(b).build();
  // The parameter ends at the first closing bracket, so "test_r[a]]" gives "a".
  EXPECT_EQ("1", g.tests[0].param);
  EXPECT_EQ("2", g.tests[1].param);
  EXPECT_EQ("x", g.tests[2].param);
  EXPECT_EQ("a", g.tests[3].param);
  EXPECT_FALSE(g.tests[4].param);
  // param_count and siblings are set only when two or more cases share a function; test_q's single
  // case gets neither.
  EXPECT_EQ(2u, g.tests[0].param_count);
  EXPECT_EQ((std::vector<std::uint32_t>{1}), g.tests[0].siblings);
  EXPECT_EQ((std::vector<std::uint32_t>{0}), g.tests[1].siblings);
  EXPECT_EQ(0u, g.tests[2].param_count);
  EXPECT_TRUE(g.tests[2].siblings.empty());
}

// Only a bracket after "::" marks a case, so the "[id]" directory leaves test_one and test_other
// as plain tests.
TEST(InspectGraphBuilder, BracketInADirectoryIsNoCase) {
  GraphBuilder b;
  b.add_test_entries({entry({{"name", "routes/[id]/test_page.py::test_one"}}),
                      entry({{"name", "routes/[id]/test_page.py::test_other"}}),
                      entry({{"name", "routes/[id]/test_page.py::test_p[1]"}}),
                      entry({{"name", "routes/[id]/test_page.py::test_p[2]"}})});
  b.add_fixture_entries({entry({{"name", "db"}})});
  b.add_fixture_dep_entries(
      {entry({{"test_node_id", "/r/routes/[id]/test_page.py::test_other[1]"}, {"fixture_names", "db"}})}, "/r");
  b.resolve_edges();
  InspectGraph g = std::move(b).build();
  for (std::uint32_t t : {0u, 1u}) {
    SCOPED_TRACE(g.tests[t].name);
    EXPECT_FALSE(g.tests[t].param);
    EXPECT_EQ(0u, g.tests[t].param_count);
    EXPECT_TRUE(g.tests[t].siblings.empty());
  }
  EXPECT_EQ("1", g.tests[2].param);
  EXPECT_EQ(2u, g.tests[3].param_count);
  EXPECT_EQ((std::vector<std::uint32_t>{2}), g.tests[3].siblings);
  // test_other[1] was not collected, so its db dependency goes to test_other at index 1, not to
  // test_p.
  EXPECT_EQ((std::vector<std::uint32_t>{0}), g.tests[1].fixtures) << "a case falls back to its own function";
}
