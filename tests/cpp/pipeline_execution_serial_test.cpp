/*
 * Exercises serial execution of task groups and the phase driver around it. FakeSession scripts
 * each test's outcome by node id and logs every run, batch and scope end. It writes into the same
 * Log as RecordingReporter's start, done and teardown-warning rows, so each test can compare the
 * exact interleaving. FakeCache supplies cached durations that timeout_secs_for scales into
 * limits, and Rig wires the three into a SerialDispatch. Later tests cover execute's phase order,
 * colocation warnings, reporter option counts and a parallel run whose workers run a scripted
 * Python program.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fake_interpreter.h"
#include "parallel/payloads.h"
#include "pipeline/execution/phases.h"
#include "pipeline/execution/serial.h"

using namespace quorvel::pipeline::execution;
using namespace quorvel;
using quorvel::types::TaskGroup;
using quorvel::types::TestItemPtr;
using quorvel::types::TestOutcome;

namespace {

/// One log shared by the session and the reporter, so tests can check the order of events.
using Log = std::vector<std::string>;

// Builds an item with markers only; these tests use no fixture dependencies.
TestItemPtr item(std::string id, std::vector<std::string> markers = {}) {
  auto t = std::make_shared<types::TestItem>();
  t->node_id = types::NodeId(id);
  t->markers = types::MarkerSet::from(std::move(markers));
  return t;
}

/// Scripted outcomes by node id: "fail", "error", "skip", "xpass-strict", "xpass", "interrupt"; else passed.
class FakeSession : public SessionOps {
 public:
  explicit FakeSession(Log& log) : log_(log) {}
  // Maps node id to keyword; ids absent from the map pass.
  std::map<std::string, std::string> script;
  // Maps a scope label as logged, e.g. "end_module m.py", to the error text that scope end
  // returns.
  std::map<std::string, std::string> failing_scopes;
  // Scope labels whose end reports a KeyboardInterrupt.
  std::set<std::string> interrupted_scopes;
  // The limit passed with each run_test call, in call order. Batched tests pass through run_test
  // too, so they are recorded as well.
  std::vector<std::optional<std::int64_t>> limits;

  // Logs the run and marks a diagnostic pending, so the next drain returns one entry per run. A
  // scripted "interrupt" returns no outcome, which the executor treats as Ctrl+C.
  std::optional<TestOutcome> run_test(const types::TestItem& item, std::optional<std::int64_t> limit,
                                      const bridge::ExecSettings&) override {
    limits.push_back(limit);
    std::string id(item.node_id.view());
    log_.push_back("run " + id);
    pending_diag_ = true;
    auto s = script.count(id) ? script[id] : "";
    if (s == "interrupt") return std::nullopt;
    if (s == "fail") return TestOutcome::failed({});
    if (s == "error") return TestOutcome::error_message("boom");
    if (s == "skip") return types::outcome::Skipped{"no"};
    if (s == "xpass-strict") return types::outcome::XPassed{true};
    if (s == "xpass") return types::outcome::XPassed{false};
    // A default outcome is reported as passed.
    return TestOutcome{};
  }
  /// Runs tests in batches, as the bridge does, logging each batch; scripted "raise" ends the
  /// batch with a Python failure in that test, "early" ends it before that test runs.
  bool batches = false;
  // Each test in the batch goes through run_test, so a batched test logs both the batch row and
  // its own run row. The batch stops at the first test that is scripted to end it, is interrupted,
  // or is refused by the sink.
  bridge::BatchEnd run_batch(std::span<const TestItemPtr> items, std::optional<std::int64_t> limit,
                             const bridge::ExecSettings& options, bridge::TestSink& sink) override {
    // With batches off, the base class's run_batch handles the call.
    if (!batches) return SessionOps::run_batch(items, limit, options, sink);
    std::string ids;
    for (const auto& i : items) ids += " " + std::string(i->node_id.view());
    // One row per batch lists its ids, which shows where the executor cut the batches.
    log_.push_back("batch" + ids);
    bridge::BatchEnd end;
    for (const auto& i : items) {
      std::string id(i->node_id.view());
      auto s = script.count(id) ? script[id] : "";
      // Returns with neither error nor interruption, leaving this test and the later ones
      // unreported for the executor to offer again.
      if (s == "early") return end;
      if (s == "raise") {
        // The error names the test it ends in; the executor reports that test as an error with no
        // run row.
        end.error = TestOutcome::error_message(id + " — RuntimeError: boom");
        return end;
      }
      auto outcome = run_test(*i, limit, options);
      if (!outcome) {
        end.interrupted = true;
        return end;
      }
      // A refusal from the sink ends the batch at once, leaving the remaining tests to the
      // executor.
      if (!sink.completed(std::move(*outcome))) return end;
    }
    return end;
  }
  // Returns one entry only if a run or scope end happened since the last drain. The reporter's
  // count therefore equals the number of drains that followed such an event.
  std::vector<reporter::DiagnosticEntry> drain_diagnostics() override {
    if (!pending_diag_) return {};
    pending_diag_ = false;
    reporter::DiagnosticEntry e;
    e.message = "d";
    return {e};
  }
  ScopeResult end_module(const std::string& p) override { return scope("end_module " + p); }
  ScopeResult end_package(const std::string& p) override { return scope("end_package " + p); }
  ScopeResult end_task() override { return scope("end_task"); }
  ScopeResult end_process() override { return scope("end_process"); }
  std::vector<std::vector<std::string>> shared_fixture_groups() override { return {}; }
  std::vector<std::string> shared_fixture_names() override { return {}; }
  std::vector<std::string> process_lifetime_fixture_names() override { return {}; }

 private:
  // Logs the label, then checks failing_scopes before interrupted_scopes, so a label in both
  // returns the error text.
  ScopeResult scope(std::string what) {
    log_.push_back(what);
    pending_diag_ = true;
    if (failing_scopes.count(what)) return fail(failing_scopes[what]);
    // Built with true, this error makes the executor stop the run instead of logging a teardown
    // warning, as the Ctrl+C scope tests expect.
    if (interrupted_scopes.count(what)) return fail(ScopeError("KeyboardInterrupt", true));
    return Ok{};
  }
  // The log must outlive the session; Rig declares it first for that reason.
  Log& log_;
  bool pending_diag_ = false;
};

class RecordingReporter : public reporter::Reporter {
 public:
  explicit RecordingReporter(Log& log) : log_(log) {}
  void test_started(const types::TestItem& item) override {
    log_.push_back("start " + std::string(item.node_id.view()));
  }
  void test_completed(const types::TestItem& item, const TestOutcome& outcome, const reporter::ParallelContext*,
                      types::DurationMs) override {
    // Done rows carry the outcome kind's name, e.g. "done m.py::a passed".
    log_.push_back("done " + std::string(item.node_id.view()) + " " +
                   std::string(types::outcome_kind_name(outcome.kind())));
  }
  types::ExitCode finish(const std::vector<types::CollectError>&, bool, const reporter::ReporterSession&) override {
    return 255;
  }
  void record_teardown_warning(std::string_view source, std::string_view message) override {
    // Logged as source, then message, which the teardown test looks up verbatim.
    log_.push_back("teardown-warning " + std::string(source) + ": " + std::string(message));
  }
  // Counts entries, not calls.
  void record_diagnostics(std::vector<reporter::DiagnosticEntry> d) override { diagnostics += d.size(); }
  std::size_t diagnostics = 0;

 private:
  Log& log_;
};

class FakeCache : public CacheOps {
 public:
  // Cached milliseconds by node id; ids without an entry get no suggested limit.
  std::map<std::string, double> ms;
  // Scales the cached time by the multiplier, converts it to seconds, rounds up and never goes
  // below 1. For example, 3.0 × 100 ms is 0.3 s, giving 1, and 3.0 × 4000 ms gives 12.
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double m) const override {
    auto it = ms.find(std::string(item.node_id.view()));
    if (it == ms.end()) return std::nullopt;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(m * it->second / 1000.0)));
  }
  // No cached sums and an unchanged module order, so tests run in the order given.
  std::pair<std::size_t, double> sum_and_count(const std::vector<TestItemPtr>&) const override { return {0, 0.0}; }
  void order_groups(std::vector<types::ModuleGroup>&, config::ScheduleStrategy) const override {}
};

// Builds a task group of modules, each test id being path::name. The package name is set only when
// one is given.
TaskGroup task(std::vector<std::pair<std::string, std::vector<std::string>>> modules,
               std::optional<std::string> package = std::nullopt) {
  TaskGroup t;
  for (auto& [path, names] : modules) {
    types::ModuleGroup g{path, {}};
    for (auto& n : names) g.items.push_back(item(path + "::" + n));
    t.modules.push_back(std::move(g));
  }
  if (package) t.package = *package;
  return t;
}

// Members are built in declaration order, so log exists before session and reporter bind to it.
struct Rig {
  Log log;
  FakeSession session{log};
  RecordingReporter reporter{log};
  FakeCache cache;
  // Only session and cache are set; the other dispatch settings keep their defaults.
  SerialDispatch dispatch() {
    SerialDispatch d;
    d.session = &session;
    d.cache = &cache;
    return d;
  }
};

}  // namespace

// Each module ends right after its last test and the package after its last module. The task scope
// ends only once, after all task groups, not once per group.
TEST(SerialExecution, ReportsEachTestAndEndsScopesInOrder) {
  Rig r;
  std::vector<TaskGroup> tasks = {task({{"p/a.py", {"t1", "t2"}}, {"p/b.py", {"t3"}}}, "p"), task({{"c.py", {"t4"}}})};
  auto result = execute_groups(r.dispatch(), std::move(tasks), r.reporter);
  EXPECT_EQ(r.log, (Log{"start p/a.py::t1", "run p/a.py::t1", "done p/a.py::t1 passed", "start p/a.py::t2",
                        "run p/a.py::t2", "done p/a.py::t2 passed", "end_module p/a.py", "start p/b.py::t3",
                        "run p/b.py::t3", "done p/b.py::t3 passed", "end_module p/b.py", "end_package p",
                        "start c.py::t4", "run c.py::t4", "done c.py::t4 passed", "end_module c.py", "end_task"}));
  // Four timings, one per test in run order. The nine diagnostics checked below are 4 tests plus 3
  // module ends, 1 package end and 1 task end.
  ASSERT_EQ(result.timings.size(), 4u);
  EXPECT_EQ(result.timings[2].node_id.view(), "p/b.py::t3");
  EXPECT_FALSE(result.stopped);
  // Diagnostics are drained after every test and every scope end.
  EXPECT_EQ(r.reporter.diagnostics, 4u + 5u);
}

// A maxfail of 0 sets no limit. Errors, failures and strict xpasses count, while skips and plain
// xpasses do not. With a limit of 2 and failures in a and d, the stop comes at m.py's last test,
// so n.py::e never runs.
TEST(SerialExecution, FailureLimitCountsFailingOutcomesOnly) {
  struct Case {
    std::uint64_t maxfail;
    std::map<std::string, std::string> script;
    std::size_t ran;
    bool stopped;
  };
  const Case cases[] = {
      {0, {{"m.py::a", "fail"}, {"m.py::b", "fail"}}, 4, false},  {1, {{"m.py::b", "error"}}, 2, true},
      {1, {{"m.py::a", "skip"}, {"m.py::b", "xpass"}}, 4, false}, {1, {{"m.py::c", "xpass-strict"}}, 3, true},
      {2, {{"m.py::a", "fail"}, {"m.py::d", "fail"}}, 4, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.session.script = c.script;
    SerialDispatch d = r.dispatch();
    d.maxfail = c.maxfail;
    auto result = execute_groups(d, {task({{"m.py", {"a", "b", "c", "d"}}}), task({{"n.py", {"e"}}})}, r.reporter);
    // n.py::e adds one timing only when the run was not stopped.
    EXPECT_EQ(result.timings.size(), c.ran + (c.stopped ? 0 : 1)) << c.maxfail;
    EXPECT_EQ(result.stopped, c.stopped);
    if (c.stopped) {
      // The stopping module's scope still ends, later tasks never start, the task scope ends once.
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "end_module m.py"), 1);
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "end_module n.py"), 0);
      EXPECT_EQ(r.log.back(), "end_task");
    }
  }
}

// Hitting the limit in the package's last test still ends its module, but the package scope is
// skipped; the log ends with end_module and then end_task.
TEST(SerialExecution, LimitReachedInLastTestSkipsPackageEnd) {
  Rig r;
  r.session.script = {{"p/a.py::t2", "fail"}};
  SerialDispatch d = r.dispatch();
  d.maxfail = 1;
  execute_groups(d, {task({{"p/a.py", {"t1", "t2"}}}, "p")}, r.reporter);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "end_package p"), 0);
  EXPECT_EQ(r.log[r.log.size() - 2], "end_module p/a.py");
}

// The interrupted test gets no done row and no timing, and later tasks never start, yet the module
// and task scopes still end.
TEST(SerialExecution, CtrlCStopsTheRunAndTearsDown) {
  Rig r;
  r.session.script = {{"m.py::b", "interrupt"}};
  auto result = execute_groups(r.dispatch(), {task({{"m.py", {"a", "b", "c"}}}), task({{"n.py", {"d"}}})}, r.reporter);
  EXPECT_TRUE(result.stopped);
  ASSERT_EQ(result.timings.size(), 1u);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "done m.py::b passed"), 0);
  EXPECT_EQ(r.log, (Log{"start m.py::a", "run m.py::a", "done m.py::a passed", "start m.py::b", "run m.py::b",
                        "end_module m.py", "end_task"}));
}

// Even with no tasks, the task scope ends and its diagnostic is drained.
TEST(SerialExecution, EmptyCallStillEndsTheTaskScope) {
  Rig r;
  auto result = execute_groups(r.dispatch(), {}, r.reporter);
  EXPECT_TRUE(result.timings.empty());
  EXPECT_EQ(r.log, (Log{"end_task"}));
  EXPECT_EQ(r.reporter.diagnostics, 1u);
}

// The warning's source reads end_module(m.py), and the next task starts right after it.
TEST(SerialExecution, FailingScopeEndIsATeardownWarning) {
  Rig r;
  r.session.failing_scopes = {{"end_module m.py", "RuntimeError: nope"}};
  execute_groups(r.dispatch(), {task({{"m.py", {"a"}}}), task({{"n.py", {"b"}}})}, r.reporter);
  auto it = std::find(r.log.begin(), r.log.end(), "teardown-warning end_module(m.py): RuntimeError: nope");
  ASSERT_NE(it, r.log.end());
  EXPECT_EQ(*(it + 1), "start n.py::b");  // execution goes on
}

// An interrupt in a scope end skips the scopes and tasks after it, except end_task, and logs no
// teardown warning. When end_task itself is interrupted, everything has already run but the run
// still reports stopped.
TEST(SerialExecution, CtrlCInAScopeEndStopsTheCallButNotItsTaskEnd) {
  struct Case {
    std::string interrupted;
    Log want;
  };
  const Case cases[] = {
      {"end_module m.py", {"start m.py::a", "run m.py::a", "done m.py::a passed", "end_module m.py", "end_task"}},
      {"end_package pkg",
       {"start m.py::a", "run m.py::a", "done m.py::a passed", "end_module m.py", "end_package pkg", "end_task"}},
      {"end_task",
       {"start m.py::a", "run m.py::a", "done m.py::a passed", "end_module m.py", "end_package pkg", "start n.py::b",
        "run n.py::b", "done n.py::b passed", "end_module n.py", "end_task"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.session.interrupted_scopes = {c.interrupted};
    auto result = execute_groups(r.dispatch(), {task({{"m.py", {"a"}}}, "pkg"), task({{"n.py", {"b"}}})}, r.reporter);
    EXPECT_TRUE(result.stopped) << c.interrupted;
    EXPECT_EQ(r.log, c.want) << c.interrupted;  // no teardown warning either
  }
}

// With a 2 s limit and a multiplier of 1, m.py::c's 5000 ms cache derives 5 s, a different limit,
// so c gets its own batch. m.py::t, marked timeout, runs through a direct call with no batch row,
// which ends d's batch before it. Each batch's first test is started before the batch is sent, and
// the others as their predecessors finish.
TEST(SerialExecution, BatchesEndWhereATestNeedsItsOwnCallOrAnotherLimit) {
  Rig r;
  r.session.batches = true;
  r.cache.ms = {{"m.py::c", 5000.0}};
  SerialDispatch d = r.dispatch();
  d.timeout_secs = 2;
  d.timeout_multiplier = 1.0;
  types::ModuleGroup g{"m.py",
                       {item("m.py::a"), item("m.py::b"), item("m.py::c"), item("m.py::d"),
                        item("m.py::t", {"timeout"}), item("m.py::e")}};
  TaskGroup t;
  t.modules.push_back(std::move(g));
  auto result = execute_groups(d, {std::move(t)}, r.reporter);
  EXPECT_EQ(r.log, (Log{"start m.py::a", "batch m.py::a m.py::b", "run m.py::a",         "done m.py::a passed",
                        "start m.py::b", "run m.py::b",           "done m.py::b passed", "start m.py::c",
                        "batch m.py::c", "run m.py::c",           "done m.py::c passed", "start m.py::d",
                        "batch m.py::d", "run m.py::d",           "done m.py::d passed", "start m.py::t",
                        "run m.py::t",   "done m.py::t passed",   "start m.py::e",       "batch m.py::e",
                        "run m.py::e",   "done m.py::e passed",   "end_module m.py",     "end_task"}));
  // Limits in run order; only c's differs.
  EXPECT_EQ(r.session.limits, (std::vector<std::optional<std::int64_t>>{2, 2, 5, 2, 2, 2}));
  EXPECT_EQ(result.timings.size(), 6u);
}

TEST(SerialExecution, ABatchCutShortGoesOnWithTheTestsLeft) {
  struct Case {
    std::map<std::string, std::string> script;
    std::uint64_t maxfail;
    Log want;
  };
  const Case cases[] = {
      // A Python failure outside the test's own handling is that test's error; the rest run.
      {{{"m.py::b", "raise"}},
       0,
       {"start m.py::a", "batch m.py::a m.py::b m.py::c", "run m.py::a", "done m.py::a passed", "start m.py::b",
        "done m.py::b error", "start m.py::c", "batch m.py::c", "run m.py::c", "done m.py::c passed"}},
      // ... and counts towards the failure limit.
      {{{"m.py::b", "raise"}},
       1,
       {"start m.py::a", "batch m.py::a m.py::b m.py::c", "run m.py::a", "done m.py::a passed", "start m.py::b",
        "done m.py::b error"}},
      // A batch that ends before its next test: that test is started once and offered to the
      // next batch; when that one ends before it too, it runs on its own.
      {{{"m.py::b", "early"}},
       0,
       {"start m.py::a", "batch m.py::a m.py::b m.py::c", "run m.py::a", "done m.py::a passed", "start m.py::b",
        "batch m.py::b m.py::c", "run m.py::b", "done m.py::b passed", "start m.py::c", "batch m.py::c", "run m.py::c",
        "done m.py::c passed"}},
      // Ctrl+C in a batch's test stops the run with that test unreported.
      {{{"m.py::b", "interrupt"}},
       0,
       {"start m.py::a", "batch m.py::a m.py::b m.py::c", "run m.py::a", "done m.py::a passed", "start m.py::b",
        "run m.py::b"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.session.batches = true;
    r.session.script = c.script;
    SerialDispatch d = r.dispatch();
    d.maxfail = c.maxfail;
    // Every case ends the module and task scopes, even after a stop.
    execute_groups(d, {task({{"m.py", {"a", "b", "c"}}})}, r.reporter);
    Log want = c.want;
    want.push_back("end_module m.py");
    want.push_back("end_task");
    EXPECT_EQ(r.log, want) << c.script.begin()->second << " maxfail " << c.maxfail;
  }
}

// The limit is the larger of the configured timeout and the cache-derived one. The cache counts
// only when there is both a multiplier and a cached time. A tie goes to the configured value, and
// an unsigned maximum clamps to the signed maximum.
TEST(SerialExecution, TimeLimitFromConfigAndMultiplier) {
  struct Case {
    std::optional<std::uint64_t> timeout;
    std::optional<double> multiplier;
    std::optional<double> cached_ms;
    std::optional<std::int64_t> want;
    // Whether the limit is the cache's, which leaves shared set-ups out.
    bool derived = false;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, std::nullopt},
      {7, std::nullopt, 100, 7},
      {std::nullopt, 3.0, std::nullopt, std::nullopt},
      {5, 3.0, std::nullopt, 5},
      {std::nullopt, 3.0, 100, 1, true},
      {5, 3.0, 100, 5},
      {5, 3.0, 4000, 12, true},
      {12, 3.0, 4000, 12},
      {UINT64_MAX, std::nullopt, std::nullopt, INT64_MAX},
  };
  for (const auto& c : cases) {
    Rig r;
    // Only cases with a cached time get an entry.
    if (c.cached_ms) r.cache.ms["m.py::a"] = *c.cached_ms;
    SerialDispatch d = r.dispatch();
    d.timeout_secs = c.timeout;
    d.timeout_multiplier = c.multiplier;
    EXPECT_EQ(timeout_secs_for(d, *item("m.py::a")), c.want);
    EXPECT_EQ(limit_is_derived(d, *item("m.py::a")), c.derived);
  }
}

// Held-back items are reported before the run. One with a message becomes an error, and one
// without produces no row at all. end_process follows the task end, and held-back items add no
// timings.
TEST(ExecutePhases, HeldBackReportedFirstThenRunThenProcessEnd) {
  Rig r;
  config::Config c;
  c.execution = config::ExecutionMode{config::ExecutionMode::Serial{}};
  ExecutionContext ctx;
  ctx.config = &c;
  ctx.cache = &r.cache;
  ctx.session = &r.session;
  std::vector<HeldBack> held = {{item("w.py::x"), "strict: bad"}, {item("w.py::y"), std::nullopt}};
  auto result = execute({item("m.py::a")}, held, ctx, r.reporter);
  EXPECT_EQ(r.log, (Log{"start w.py::x", "done w.py::x error", "start m.py::a", "run m.py::a", "done m.py::a passed",
                        "end_module m.py", "end_task", "end_process"}));
  EXPECT_EQ(result.timings.size(), 1u);
}

// The inprocess test runs first in the host, and its failure meets maxfail 1. n.py::a is therefore
// never dispatched, while the process scope still ends.
TEST(ExecutePhases, InprocessStopSkipsTheMainRun) {
  Rig r;
  r.session.script = {{"m.py::in", "fail"}};
  config::Config c;
  c.execution = config::ExecutionMode{config::ExecutionMode::Fixed{2}};
  c.maxfail = 1;
  ExecutionContext ctx;
  ctx.config = &c;
  ctx.cache = &r.cache;
  ctx.session = &r.session;
  auto result = execute({item("n.py::a"), item("m.py::in", {"inprocess"})}, {}, ctx, r.reporter);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(r.log, (Log{"start m.py::in", "run m.py::in", "done m.py::in failed", "end_module m.py", "end_task",
                        "end_process"}));
}

// Only /r/pkg gathers two modules, counting the inprocess one. Each of its two declarations gets a
// warning carrying its name, fixtures file and line, e.g. db at 9. /r/solo, with one module, gets
// none.
TEST(ColocationWarnings, OnlyForDirectoriesGatheringTwoModules) {
  ExecutionPlan plan;
  plan.groups = {{"/r/pkg/a.py", {item("/r/pkg/a.py::t")}}, {"/r/solo/c.py", {item("/r/solo/c.py::t")}}};
  plan.inprocess_groups = {{"/r/pkg/b.py", {item("/r/pkg/b.py::t")}}};
  std::vector<types::FixtureModule> modules = {
      {"/r/pkg/__fixtures__.py", "/r/pkg", {{"conn", 4}, {"db", 9}}},
      {"/r/solo/__fixtures__.py", "/r/solo", {{"one", 1}}},
  };
  auto warnings = colocation_warnings(plan, declaring_package_dirs(modules), modules);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].source.view(), "conn");
  EXPECT_EQ(warnings[0].message,
            "conn (lifetime=\"package\") co-locates 2 modules onto one worker \u2014 parallelism is disabled for "
            "/r/pkg. Narrow the fixture's package, or drop to lifetime=\"module\".");
  EXPECT_EQ(warnings[0].detail, "/r/pkg/__fixtures__.py");
  EXPECT_EQ(warnings[1].line, 9u);
}

TEST(ColocationWarnings, SayWhereAParallelPlanRunsThePackage) {
  // In a batch of tests that share a task fixture, the package runs in the host; with a module
  // of it on the workers, the warning names a worker.
  std::vector<types::FixtureModule> modules = {{"/r/pkg/__fixtures__.py", "/r/pkg", {{"conn", 4}}}};
  ExecutionPlan plan;
  plan.workers = 2;
  plan.arranged_bundles = {{{"/r/pkg/a.py", {item("/r/pkg/a.py::t")}}, {"/r/pkg/b.py", {item("/r/pkg/b.py::t")}}}};
  auto in_host = colocation_warnings(plan, declaring_package_dirs(modules), modules);
  ASSERT_EQ(in_host.size(), 1u);
  EXPECT_EQ(in_host[0].message,
            "conn (lifetime=\"package\") co-locates 2 modules in quorvel's own process \u2014 parallelism is disabled "
            "for /r/pkg. Narrow the fixture's package, or drop to lifetime=\"module\".");
  // Moving b.py out of the bundle into plain groups puts one module of the package on the workers.
  plan.groups.push_back(plan.arranged_bundles[0].back());
  plan.arranged_bundles[0].pop_back();
  auto on_worker = colocation_warnings(plan, declaring_package_dirs(modules), modules);
  ASSERT_EQ(on_worker.size(), 1u);
  EXPECT_NE(on_worker[0].message.find("co-locates 2 modules onto one worker"), std::string::npos);
}

// completed_reporter_opts counts run and withheld items together. Functions are distinct pairs of
// module and function name, so two parametrized cases count once, and async tests count only among
// run items. An empty call gives a name width of 30, a 100-character name gives 70, and strict
// lines pass through.
TEST(ReporterOptions, CountsAndNameWidth) {
  auto fn = [](std::string id, std::string name, bool is_async = false) {
    auto t = std::make_shared<types::TestItem>();
    t->node_id = types::NodeId(id);
    t->fn_name = types::SharedText(name);
    t->is_async = is_async;
    return TestItemPtr(t);
  };
  auto empty = completed_reporter_opts({}, {}, {}, {});
  EXPECT_EQ(empty.name_width, 30u);
  EXPECT_EQ(empty.items, 0u);

  std::vector<TestItemPtr> items = {fn("a.py::t[1]", "t", true), fn("a.py::t[2]", "t"), fn("b.py::t", "t")};
  std::vector<TestItemPtr> withheld = {fn("c.py::" + std::string(100, 'x'), std::string(100, 'x'), true)};
  auto opts = completed_reporter_opts({}, items, withheld, {"line"});
  EXPECT_EQ(opts.items, 4u);
  EXPECT_EQ(opts.functions, 3u);    // two cases of one function count once
  EXPECT_EQ(opts.async_count, 1u);  // a withheld async test is not counted
  EXPECT_EQ(opts.name_width, 70u);
  EXPECT_EQ(opts.strict_lines, std::vector<std::string>{"line"});
}

TEST(ReporterOptions, FunctionsOfAModuleThatComesBackCountOnce) {
  auto fn = [](std::string module, std::string name) {
    auto t = std::make_shared<types::TestItem>();
    t->node_id = types::NodeId(module + "::" + name);
    t->fn_name = types::SharedText(name);
    return TestItemPtr(t);
  };
  // a.py comes back after b.py, and once more among the withheld items.
  std::vector<TestItemPtr> items = {fn("a.py", "t"), fn("b.py", "t"), fn("a.py", "t"), fn("a.py", "u")};
  std::vector<TestItemPtr> withheld = {fn("a.py", "u"), fn("b.py", "v")};
  EXPECT_EQ(completed_reporter_opts({}, items, withheld, {}).functions, 4u);
}

TEST(ExecutePhases, ParallelPlanRunsInprocessTestsHereAndTheRestOnWorkers) {
  // A worker that fails the tests whose node id ends in "bad" and passes the others.
  FakeInterpreter worker(R"(import json
for line in sys.stdin:
    for m in json.loads(line)["modules"]:
        for it in m["items"]:
            bad = it["node_id"].endswith("bad")
            out.write((json.dumps({"outcome": "failed" if bad else "passed", "node_id": it["node_id"],
                                   "duration_ms": 1, "protocol_version": 12}) + "\n").encode())
            out.flush()
)");
  // serial_part is the exact host-side prefix of the log, and from_workers holds the done rows
  // expected after it.
  struct Case {
    const char* name;
    std::uint64_t maxfail;
    Log serial_part;
    std::set<std::string> from_workers;
    bool stopped;
  };
  std::vector<Case> cases{
      {"all steps",
       0,
       {"start m.py::in", "run m.py::in", "done m.py::in passed", "end_module m.py", "end_task"},
       {"done n.py::b passed", "done o.py::bad failed"},
       false},
      {"limit reached on a worker",
       1,
       {"start m.py::in", "run m.py::in", "done m.py::in passed", "end_module m.py", "end_task"},
       {"done o.py::bad failed"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    config::Config cfg;
    cfg.execution = config::ExecutionMode{config::ExecutionMode::Fixed{2}};
    cfg.maxfail = c.maxfail;
    ExecutionContext ctx;
    ctx.config = &cfg;
    ctx.cache = &r.cache;
    ctx.session = &r.session;
    ctx.python_executable = worker.path();
    // Worker payloads built from empty inputs and an empty TOML table.
    const auto payloads = parallel::WorkerPayloads::build({}, {}, {}, toml::table{});
    ctx.payloads = &payloads;
    // One module at a time on a worker: with the limit, the failing module must come first.
    auto result = execute({item("m.py::in", {"inprocess"}), item("o.py::bad"), item("n.py::b")}, {}, ctx, r.reporter);
    EXPECT_EQ(c.stopped, result.stopped);
    EXPECT_FALSE(result.internal_error.has_value());
    // At least the host part plus the final end_process must be logged.
    ASSERT_GE(r.log.size(), c.serial_part.size() + 1);
    EXPECT_EQ(c.serial_part, Log(r.log.begin(), r.log.begin() + c.serial_part.size()));
    EXPECT_EQ("end_process", r.log.back());
    std::set<std::string> done;
    // Collects the done rows between the host part and the final end_process, whatever order the
    // two workers finish in.
    for (auto it = r.log.begin() + c.serial_part.size(); it + 1 != r.log.end(); ++it)
      if (it->rfind("done ", 0) == 0) done.insert(*it);
    // At the limit, the other worker's result may or may not have come first.
    if (c.stopped) {
      for (const auto& want : c.from_workers) EXPECT_TRUE(done.count(want)) << want;
    } else {
      EXPECT_EQ(c.from_workers, done);
    }
  }
}
