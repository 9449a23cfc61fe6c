/*
 * Checks the execution planner. run_estimate turns cached and pre-scanned durations into an
 * estimate. plan_execution chooses serial or a worker count and splits modules into plain groups,
 * inprocess groups and shared-fixture bundles, and decision_lines renders that choice. Each test
 * builds module groups with the helpers below, passes them with PlanInputs to plan_execution, and
 * compares the flattened node ids of each part of the plan, so both grouping and order are
 * checked. Package handling is a second step on an already built plan: declaring_package_dirs
 * feeds keep_declaring_subtrees_whole, which rewrites the plan.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/execution/plan.h"

using namespace quorvel::pipeline::execution;
using quorvel::config::ExecutionMode;
using quorvel::types::FixtureModule;
using quorvel::types::MarkerSet;
using quorvel::types::NodeId;
using quorvel::types::PackageDeclaration;
using quorvel::types::TestItem;
using quorvel::types::TestItemPtr;

namespace {

// Builds a test item whose fixture dependencies are the given names, in order. Order matters
// because a test joins the bundle of its first dependency that matches a shared group.
TestItemPtr item(std::string id, std::vector<std::string> deps = {}, std::vector<std::string> markers = {}) {
  auto t = std::make_shared<TestItem>();
  t->node_id = NodeId(id);
  t->markers = MarkerSet::from(std::move(markers));
  // Only the dependency name is set; the second member stays empty.
  for (auto& d : deps) t->fixture_deps.push_back({d, ""});
  return t;
}

/// A module group with `n` plain tests.
ModuleGroup module(std::string path, std::size_t n) {
  ModuleGroup g{path, {}};
  // Node ids are numbered from zero, e.g. module("a.py", 2) holds a.py::t0 and a.py::t1.
  for (std::size_t i = 0; i < n; ++i) g.items.push_back(item(path + "::t" + std::to_string(i)));
  return g;
}

// Flattens groups into node ids group by group, so one comparison checks both module order and
// test order.
std::vector<std::string> ids(const std::vector<ModuleGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (const auto& i : g.items) out.push_back(std::string(i->node_id.view()));
  return out;
}

// Auto mode with one planned worker per processor. Leaving estimate empty takes the cold-cache
// path, where the decision rests on the test count against min_parallel_tests.
PlanInputs auto_inputs(std::size_t cpus, std::optional<std::uint64_t> estimate = std::nullopt) {
  PlanInputs in;
  in.setting = ExecutionMode{ExecutionMode::Auto{}};
  in.cpus = cpus;
  in.n = cpus;
  in.estimate = estimate;
  return in;
}

}  // namespace

// run_estimate gives nothing for zero tests and uses the cached sum alone once at least half the
// tests are cached. Otherwise it needs a pre-scan and adds that scan's share for the uncached
// tests. Results are truncated and clamped to the unsigned range.
TEST(RunEstimate, CachedHalfPrescanCompletionAndColdCache) {
  struct Case {
    std::size_t tests, cached;
    double sum;
    std::optional<double> prescan;
    std::optional<std::uint64_t> want;
  };
  // Worked case: 4 tests with 1 cached summing 10 ms and a 400 ms pre-scan give 10 + 400 × 3/4 =
  // 310. 80.9 truncates to 80, -5 clamps to 0 and 1e30 saturates.
  const Case cases[] = {
      {0, 0, 0, 500.0, std::nullopt},          // nothing to run
      {4, 2, 80.9, std::nullopt, 80},          // exactly half cached: the cached sum alone
      {4, 1, 10, std::nullopt, std::nullopt},  // cold cache without a pre-scan
      {4, 0, 0, 400.0, 400},
      {4, 1, 10, 400.0, 310},  // 10 + 3/4 x 400
      {2, 2, -5, std::nullopt, 0},
      {2, 2, 1e30, std::nullopt, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_estimate(c.tests, c.cached, c.sum, c.prescan), c.want) << c.tests << " " << c.cached;
}

// With no estimate the threshold is the default min_parallel_tests of 100. With an estimate the
// run goes parallel only when it exceeds 250 ms per worker, so 4 workers need more than 1000 ms.
// An explicit count above one is kept even for a single test.
TEST(PlanExecution, SerialOrParallelDecision) {
  struct Case {
    const char* what;
    PlanInputs in;
    std::size_t tests;
    std::optional<std::size_t> workers;
  };
  // Fixed mode on 8 processors, so a result of n rather than 8 shows that the explicit count wins.
  auto fixed = [](std::size_t n) {
    PlanInputs in;
    in.setting = ExecutionMode{ExecutionMode::Fixed{n}};
    in.n = n;
    in.cpus = 8;
    return in;
  };
  // Serial mode on otherwise auto inputs, with n set to 1 to match.
  auto serial = [] {
    PlanInputs in = auto_inputs(8);
    in.setting = ExecutionMode{ExecutionMode::Serial{}};
    in.n = 1;
    return in;
  };
  const Case cases[] = {
      {"cold cache below the minimum", auto_inputs(8), 99, std::nullopt},
      {"cold cache at the minimum", auto_inputs(8), 100, 8},
      {"estimate equal to the overhead", auto_inputs(4, 1000), 5, std::nullopt},
      {"estimate one above the overhead", auto_inputs(4, 1001), 5, 4},
      {"estimate capped to cpus", auto_inputs(4, 1'000'000), 5, 4},
      {"single processor", auto_inputs(1), 500, std::nullopt},
      {"explicit one", fixed(1), 500, std::nullopt},
      {"explicit two for one test", fixed(2), 1, 2},
      {"serial flag", serial(), 500, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_execution({module("a.py", c.tests)}, c.in);
    EXPECT_EQ(plan.workers, c.workers) << c.what;
    // Whatever the decision, every test must still be in the plan's groups.
    EXPECT_EQ(count_tests(plan.groups), c.tests) << c.what;
  }
}

// The started count is the smallest of the plan's workers, the task-group count and four per
// processor. For example, 10000 planned, 500 groups and 8 processors give 32.
TEST(PlanExecution, StartedWorkersAreBoundedByTaskGroupsAndProcessors) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(3u, started_worker_count(8, 3, 8));         // one per task group
  EXPECT_EQ(2u, started_worker_count(2, 30, 8));        // the plan's count
  EXPECT_EQ(32u, started_worker_count(10000, 500, 8));  // four per processor
  EXPECT_EQ(4u, started_worker_count(max, max, 0));     // unknown processors count as one
  // No task groups means no workers are started.
  EXPECT_EQ(0u, started_worker_count(4, 0, 8));
  EXPECT_EQ(max, started_worker_count(max, max, max));  // no overflow
}

// With default inputs, four tests stay below min_parallel_tests, so nothing is separated. Once the
// run is parallel, the whole module holding an inprocess test moves to inprocess_groups, not just
// that test.
TEST(PlanExecution, ModulesWithInprocessTestsStayInTheHostWholeOnlyWhenParallel) {
  ModuleGroup g{"m.py", {item("m.py::a"), item("m.py::b", {}, {"inprocess"}), item("m.py::c")}};
  ModuleGroup other{"n.py", {item("n.py::d")}};
  auto serial = plan_execution({g, other}, auto_inputs(8));
  EXPECT_TRUE(serial.inprocess_groups.empty());
  EXPECT_EQ(ids(serial.groups), (std::vector<std::string>{"m.py::a", "m.py::b", "m.py::c", "n.py::d"}));

  PlanInputs in = auto_inputs(8);
  // Lowers the threshold so these four tests take the parallel path.
  in.min_parallel_tests = 1;
  auto parallel = plan_execution({g, other}, in);
  ASSERT_EQ(parallel.workers, 8u);
  // Split, each process would build the module's fixtures.
  EXPECT_EQ(ids(parallel.inprocess_groups), (std::vector<std::string>{"m.py::a", "m.py::b", "m.py::c"}));
  EXPECT_EQ(ids(parallel.groups), (std::vector<std::string>{"n.py::d"}));
}

// Bundle index follows the order of shared_fixture_groups. w.py::a lists tmp, web and cache; tmp
// matches no group, so web puts it in bundle 1, and w.py::d follows through db. c.py::b reaches
// bundle 0 through cache, while t.py::c matches nothing and stays in plain groups.
TEST(PlanExecution, ArrangesBySharedFixtureGroups) {
  PlanInputs in = auto_inputs(8);
  in.min_parallel_tests = 1;
  // "db" is in both groups: the later one wins. A test goes to its first matching dependency.
  in.shared_fixture_groups = {{"db", "cache"}, {"db", "web"}};
  // 255 is above any possible share percentage, so the arrangement never turns the run serial
  // here.
  in.auto_arrange = 255;
  std::vector<ModuleGroup> groups = {{"c.py", {item("c.py::b", {"cache"})}},
                                     {"w.py", {item("w.py::a", {"tmp", "web", "cache"}), item("w.py::d", {"db"})}},
                                     {"t.py", {item("t.py::c", {"tmp"})}}};
  auto plan = plan_execution(groups, in);
  ASSERT_TRUE(plan.workers.has_value());
  ASSERT_EQ(plan.arranged_bundles.size(), 2u);
  EXPECT_EQ(ids(plan.arranged_bundles[0]), (std::vector<std::string>{"c.py::b"}));
  EXPECT_EQ(ids(plan.arranged_bundles[1]), (std::vector<std::string>{"w.py::a", "w.py::d"}));
  EXPECT_EQ(ids(plan.groups), (std::vector<std::string>{"t.py::c"}));
}

TEST(PlanExecution, AModuleIsNeverSplitByTheArrangement) {
  PlanInputs in = auto_inputs(8);
  in.min_parallel_tests = 1;
  in.auto_arrange = 255;
  in.shared_fixture_groups = {{"cache"}, {"web"}, {"db"}};
  // m.py needs bundles 1 and 0 and has a test that needs neither: the two bundles become one,
  // which holds m.py whole, then n.py.
  std::vector<ModuleGroup> groups = {
      {"m.py", {item("m.py::a", {"tmp"}), item("m.py::b", {"web"}), item("m.py::c", {"cache"})}},
      {"n.py", {item("n.py::d", {"cache"})}},
      {"o.py", {item("o.py::e", {"db"})}},
      {"p.py", {item("p.py::f")}}};
  auto plan = plan_execution(groups, in);
  ASSERT_TRUE(plan.workers.has_value());
  // Three bundles remain even though the merge leaves bundle 1 empty.
  ASSERT_EQ(plan.arranged_bundles.size(), 3u);
  EXPECT_EQ(ids(plan.arranged_bundles[0]), (std::vector<std::string>{"m.py::a", "m.py::b", "m.py::c", "n.py::d"}));
  EXPECT_TRUE(plan.arranged_bundles[1].empty());
  EXPECT_EQ(ids(plan.arranged_bundles[2]), (std::vector<std::string>{"o.py::e"}));
  EXPECT_EQ(ids(plan.groups), (std::vector<std::string>{"p.py::f"}));
  // The first test of each bundled group belongs to the module that the group names.
  for (const auto& bundle : plan.arranged_bundles)
    for (const auto& g : bundle) EXPECT_EQ(g.items.front()->module_path(), g.path.string());
}

// A run turns serial when the truncated percentage of tests in bundles exceeds auto_arrange. For
// example, 7 of 10 is 70, equal to the threshold, so the run stays parallel. When the run is
// serial, bundles are dropped and their tests lead the plain groups.
TEST(PlanExecution, ShareAboveAutoArrangeTurnsSerial) {
  struct Case {
    std::size_t bundled, rest;
    std::uint8_t auto_arrange;
    bool serial;
  };
  const Case cases[] = {
      {7, 3, 70, false},  // share 70 equals the threshold
      {7, 3, 69, true},
      {29, 71, 28, false},  // 0.29 x 100 truncates to 28
      {10, 0, 255, false},
  };
  for (const auto& c : cases) {
    PlanInputs in = auto_inputs(8);
    in.min_parallel_tests = 1;
    in.auto_arrange = c.auto_arrange;
    in.shared_fixture_groups = {{"db"}};
    ModuleGroup shared{"s.py", {}}, rest{"r.py", {}};
    for (std::size_t i = 0; i < c.bundled; ++i) shared.items.push_back(item("s.py::s" + std::to_string(i), {"db"}));
    for (std::size_t i = 0; i < c.rest; ++i) rest.items.push_back(item("r.py::r" + std::to_string(i)));
    std::vector<ModuleGroup> groups{shared};
    // A rest count of zero leaves the second module out instead of passing an empty group.
    if (c.rest) groups.push_back(rest);
    auto plan = plan_execution(groups, in);
    EXPECT_EQ(!plan.workers.has_value(), c.serial) << c.bundled << "/" << c.rest;
    if (c.serial) {
      EXPECT_TRUE(plan.arranged_bundles.empty());
      // Bundled tests first, then the rest.
      EXPECT_EQ(ids(plan.groups).front(), "s.py::s0");
      EXPECT_EQ(count_tests(plan.groups), c.bundled + c.rest);
    }
  }
}

// Before the package step there are three bundles: db (pkg/a.py, other/b.py), web (pkg/sub/c.py)
// and an empty one for unused. The /r/pkg subtree touches both filled bundles and holds the
// unbundled pkg/b.py, so they all fuse into one bundle. The bundled modules keep their bundle
// order, the pulled-in module comes last, and the empty bundle goes.
TEST(PlanExecution, APackageWithABundledModuleJoinsTheBundleWhole) {
  PlanInputs in = auto_inputs(8);
  in.min_parallel_tests = 1;
  in.auto_arrange = 255;
  in.shared_fixture_groups = {{"db"}, {"web"}, {"unused"}};
  // pkg/a.py needs "db", pkg/sub/c.py "web", pkg/b.py neither: the package is one task, built
  // where "db" and "web" are, in the host. Modules outside a declaring directory stay as they are.
  std::vector<ModuleGroup> groups = {
      {"/r/pkg/a.py", {item("/r/pkg/a.py::t", {"db"})}}, {"/r/other/b.py", {item("/r/other/b.py::t", {"db"})}},
      {"/r/pkg/b.py", {item("/r/pkg/b.py::t")}},         {"/r/pkg/sub/c.py", {item("/r/pkg/sub/c.py::t", {"web"})}},
      {"/r/free/d.py", {item("/r/free/d.py::t")}},       {"/r/lone/e.py", {item("/r/lone/e.py::t")}}};
  auto plan = plan_execution(groups, in);
  ASSERT_EQ(plan.arranged_bundles.size(), 3u);  // the empty bundle of "unused" stays for now

  std::vector<FixtureModule> modules = {{"/r/pkg/__fixtures__.py", "/r/pkg", {PackageDeclaration{"conn", 3}}},
                                        {"/r/pkg/__init__.py", "/r/pkg", {PackageDeclaration{"conn", 3}}},
                                        {"/r/pkg/sub/__init__.py", "/r/pkg/sub", {PackageDeclaration{"x", 1}}},
                                        {"/r/lone/__init__.py", "/r/lone", {PackageDeclaration{"y", 1}}},
                                        {"/r/x/__init__.py", "/r/x", {}}};
  // Only modules with declarations count: /r/x is dropped, /r/pkg appears twice in the input but
  // once in the result, and the directories come back sorted.
  auto dirs = declaring_package_dirs(modules);
  EXPECT_EQ(dirs, (std::vector<std::filesystem::path>{"/r/lone", "/r/pkg", "/r/pkg/sub"}));
  // /r/lone declares fixtures but has no bundled module, so e.py stays in plain groups beside
  // d.py.
  keep_declaring_subtrees_whole(plan, dirs);
  ASSERT_EQ(plan.arranged_bundles.size(), 1u);
  EXPECT_EQ(ids(plan.arranged_bundles[0]),
            (std::vector<std::string>{"/r/pkg/a.py::t", "/r/other/b.py::t", "/r/pkg/sub/c.py::t", "/r/pkg/b.py::t"}));
  EXPECT_EQ(ids(plan.groups), (std::vector<std::string>{"/r/free/d.py::t", "/r/lone/e.py::t"}));
}

// a.py holds the inprocess test a1, which needs server, so the whole module, a2 included, joins
// the server bundle with b.py. m.py's inprocess test needs no bundle and stays in
// inprocess_groups.
TEST(PlanExecution, InprocessModulesThatNeedABundleJoinIt) {
  PlanInputs in = auto_inputs(8);
  in.min_parallel_tests = 1;
  in.auto_arrange = 255;
  in.shared_fixture_groups = {{"server"}};
  std::vector<ModuleGroup> groups = {{"a.py", {item("a.py::a1", {"server"}, {"inprocess"}), item("a.py::a2")}},
                                     {"b.py", {item("b.py::b1", {"server"})}},
                                     {"m.py", {item("m.py::m1", {}, {"inprocess"})}},
                                     {"o.py", {item("o.py::o1")}}};
  auto plan = plan_execution(groups, in);
  ASSERT_TRUE(plan.workers.has_value());
  // One host process builds "server" once for both modules, the inprocess one first.
  ASSERT_EQ(plan.arranged_bundles.size(), 1u);
  EXPECT_EQ(ids(plan.arranged_bundles[0]), (std::vector<std::string>{"a.py::a1", "a.py::a2", "b.py::b1"}));
  EXPECT_EQ(ids(plan.inprocess_groups), (std::vector<std::string>{"m.py::m1"}));
  EXPECT_EQ(ids(plan.groups), (std::vector<std::string>{"o.py::o1"}));
}

// Matching is by whole path components. A directory is under itself and a trailing slash on the
// base is ignored. A sibling sharing a text prefix is not under it, and neither is a parent.
TEST(PathUnder, ComponentPrefixes) {
  EXPECT_TRUE(path_under("/r/pkg/a.py", "/r/pkg"));
  EXPECT_TRUE(path_under("/r/pkg", "/r/pkg"));
  EXPECT_TRUE(path_under("/r/pkg/a.py", "/r/pkg/"));
  EXPECT_FALSE(path_under("/r/pkg2/a.py", "/r/pkg"));
  EXPECT_FALSE(path_under("/r", "/r/pkg"));
}

// decision_lines gives one line for a serial run and two for a parallel one, mode first, then
// worker count. An arrangement line is added when shared fixture groups are set, and Debug mode is
// reported as the serial flag.
TEST(SchedulingLines, OneRowPerDecision) {
  struct Case {
    const char* what;
    PlanInputs in;
    std::size_t tests;
    std::vector<std::string> want;
  };
  PlanInputs serial_flag = auto_inputs(8);
  serial_flag.setting = ExecutionMode{ExecutionMode::Debug{}};
  serial_flag.n = 1;
  PlanInputs fixed = auto_inputs(8);
  fixed.setting = ExecutionMode{ExecutionMode::Fixed{3}};
  fixed.n = 3;
  PlanInputs one_worker = auto_inputs(8);
  one_worker.setting = ExecutionMode{ExecutionMode::Fixed{1}};
  one_worker.n = 1;
  PlanInputs arranged = auto_inputs(8);
  arranged.min_parallel_tests = 1;
  // No test of a.py has dependencies, so the arrangement line reports 0 tests while still listing
  // every group's names, with db repeated.
  arranged.shared_fixture_groups = {{"db", "web"}, {"db"}};
  const Case cases[] = {
      {"debug", serial_flag, 3, {"scheduling: serial (--serial flag)"}},
      {"cold serial", auto_inputs(8), 0, {"scheduling: serial (cold cache, 0 tests < min_parallel_tests 100)"}},
      {"estimate serial",
       auto_inputs(4, 1000),
       2,
       {"scheduling: serial (est. 1000ms <= spawn overhead 250ms x 4 workers)"}},
      {"explicit",
       fixed,
       2,
       {"scheduling: parallel (explicit --workers)", "scheduling: 3 workers (explicit --workers 3)"}},
      {"estimate parallel",
       auto_inputs(4, 5000),
       2,
       {"scheduling: parallel (est. 5000ms > spawn overhead 250ms x 4 workers)",
        "scheduling: 4 workers (est. 5000ms / 250ms overhead, capped to 4 CPUs)"}},
      {"cold parallel",
       auto_inputs(8),
       150,
       {"scheduling: parallel (cold cache, 150 tests >= min_parallel_tests 100)",
        "scheduling: 8 workers (cold cache, using 8 CPUs)"}},
      {"arranged, no test depends",
       arranged,
       2,
       {"scheduling: parallel (cold cache, 2 tests >= min_parallel_tests 1)",
        "scheduling: 8 workers (cold cache, using 8 CPUs)",
        "scheduling: auto-arranged 0 tests by shared fixtures (db, web, db)"}},
      {"one explicit worker", one_worker, 2, {"scheduling: serial (explicit --workers 1)"}},
      {"one processor", auto_inputs(1), 500, {"scheduling: serial (1 CPU available)"}},
  };
  for (const auto& c : cases) {
    auto plan = plan_execution({module("a.py", c.tests)}, c.in);
    EXPECT_EQ(decision_lines(plan, c.in), c.want) << c.what;
  }
  // strategy_line prints the enum's name after the prefix.
  EXPECT_EQ(strategy_line(quorvel::config::ScheduleStrategy::FailedFirst), "scheduling: strategy FailedFirst");
}

TEST(SchedulingLines, SerialByArrangementNamesTheShare) {
  // Every test needs one shared fixture, so its bundle holds all of them: with explicit
  // workers the run still turns serial, and the lines must say why, not cite an estimate.
  PlanInputs in = auto_inputs(8, 2);
  // Explicit workers, which otherwise keep a plan parallel, lose to a 100% share against the
  // default auto_arrange of 70.
  in.setting = ExecutionMode{ExecutionMode::Fixed{2}};
  in.n = 2;
  in.shared_fixture_groups = {{"server"}};
  std::vector<ModuleGroup> groups = {{"m.py", {item("m.py::a", {"server"})}},
                                     {"n.py", {item("n.py::b", {"server"}, {"inprocess"})}}};
  auto plan = plan_execution(groups, in);
  ASSERT_FALSE(plan.workers.has_value());
  EXPECT_EQ(
      decision_lines(plan, in),
      (std::vector<std::string>{"scheduling: serial (100% of the tests share fixtures (server) > auto_arrange 70%)"}));
  // The inprocess test needs the shared fixture too: it runs with the others, which build it once.
  EXPECT_TRUE(plan.inprocess_groups.empty());
  // n.py::b, given second, is placed ahead of m.py::a in the serial order.
  EXPECT_EQ(ids(plan.groups), (std::vector<std::string>{"n.py::b", "m.py::a"}));
}
