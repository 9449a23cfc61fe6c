/*
 * Runs the parallel phase end to end against scripted fake workers, and at the end against the
 * real worker module. kScriptedWorker picks each test's outcome from its function name and
 * announces its pid in a diagnostic at the start of every task. RecordingReporter keeps the
 * results, the diagnostics and the start count, and derives from them a map from node id to
 * outcome and the pids of the workers that took tasks. run wraps run_phase_parallel with empty
 * payloads and measures how long it took. The tests check how groups are shared out, failure
 * limits, crashes, interrupts, single-test fresh workers and that every child process is reaped.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_interpreter.h"
#include "log_capture.h"
#include "parallel/fresh_worker.h"
#include "parallel/phase.h"
#include "parallel/pool.h"
#include "temp_tree.h"

using namespace quorvel;
using namespace quorvel::parallel;
using namespace std::chrono_literals;

namespace {

// A worker that answers each test by its function name: "fail*" fails, "xpass_strict*" is a
// strict unexpected pass, "slow*" passes after half a second, "die*" kills its own process,
// "hang*" never answers; anything else passes. Each task is announced with the worker's pid.
constexpr const char* kScriptedWorker = R"(import json, os, time
def emit(obj):
    out.write((json.dumps(obj) + "\n").encode())
    out.flush()
for line in sys.stdin:
    task = json.loads(line)
    emit({"type": "diagnostic", "severity": "notice", "context": "pid", "message": str(os.getpid()), "file": "", "lineno": 0})
    for m in task["modules"]:
        for it in m["items"]:
            name = it["fn_name"]
            rec = {"outcome": "passed", "node_id": it["node_id"], "duration_ms": 3, "protocol_version": 12}
            if name.startswith("fail"):
                rec.update(outcome="failed", message="nope")
            elif name.startswith("xpass_strict"):
                rec.update(outcome="xpassed", strict=True)
            elif name.startswith("slow"):
                time.sleep(0.5)
            elif name.startswith("die"):
                os.kill(os.getpid(), 9)
            elif name.startswith("hang"):
                time.sleep(600)
            emit(rec)
)";

// One test_completed call as the recorder saw it.
struct Report {
  std::string node_id;
  std::string kind;
  std::string message;
  /// The context's failure-report line when it was given, "-" otherwise.
  std::string context;
  // The duration the phase passed with the result.
  double duration = 0;
};

// Records what the phase reports, so each test can compare outcomes, contexts and worker pids
// afterwards.
class RecordingReporter : public reporter::Reporter {
 public:
  std::vector<Report> results;
  std::vector<reporter::DiagnosticEntry> diagnostics;
  // Number of test_started calls.
  int started = 0;
  /// How long reporting a failed result takes, as a slow reporter would.
  std::chrono::milliseconds dwell_on_failure{0};

  void test_started(const types::TestItem&) override { ++started; }
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                      const reporter::ParallelContext* context, types::DurationMs duration) override {
    // The sleep happens inside the reporting call, so the driver is held in it while later results
    // queue up behind it; FailureLimitDropsTheResultsWaitingBehindTheStop depends on this.
    if (outcome.kind() == types::OutcomeKind::Failed) std::this_thread::sleep_for(dwell_on_failure);
    auto* diag = outcome.diagnostic();
    // Stores the kind name, the diagnostic message or an empty string, and the context line
    // formatted with fmt_line(false) or "-".
    results.push_back(Report{std::string(item.node_id.view()), std::string(types::outcome_kind_name(outcome.kind())),
                             diag ? diag->message : "", context ? context->fmt_line(false) : "-", duration});
  }
  // Returns a fixed code; these tests read outcomes from the recorder and the phase result, not
  // from finish.
  types::ExitCode finish(const std::vector<types::CollectError>&, bool, const reporter::ReporterSession&) override {
    return types::ExitCode(255);
  }
  void record_diagnostics(std::vector<reporter::DiagnosticEntry> entries) override {
    for (auto& e : entries) diagnostics.push_back(std::move(e));
  }

  // Maps node id to "kind" or "kind: message", for example "failed: nope". A test reported twice
  // keeps only its last entry, so tests that need exactly one report per test also check
  // results.size() or started.
  std::map<std::string, std::string> kinds() const {
    std::map<std::string, std::string> out;
    for (auto& r : results) out[r.node_id] = r.kind + (r.message.empty() ? "" : ": " + r.message);
    return out;
  }
  // Reads a pid from each diagnostic whose source is "pid". A worker that served two tasks appears
  // twice, so callers use a set or count the entries.
  std::vector<pid_t> worker_pids() const {
    std::vector<pid_t> pids;
    for (auto& d : diagnostics)
      if (d.source.view() == "pid") pids.push_back(static_cast<pid_t>(std::stol(d.message)));
    return pids;
  }
};

// True once the process has been reaped: a zombie still answers signal 0.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Payloads built from empty lists and an empty TOML table.
WorkerPayloads no_payloads() { return WorkerPayloads::build({}, {}, {}, toml::table{}); }

// What one phase run leaves for the checks: the recorder, the phase result and the time the run
// took.
struct Run {
  RecordingReporter reporter;
  PhaseResult result;
  std::chrono::steady_clock::duration took{};
};

// By default the pool is empty so the phase starts its own workers, nothing interrupts, and no
// process-lifetime fixture names are given.
Run run(
    std::vector<types::TaskGroup> groups, std::size_t workers, const std::string& python, PhaseSettings settings = {},
    pool::Pool pool = {}, InterruptCheck interrupted = [] { return false; },
    std::vector<std::string> lifetime_names = {}, std::chrono::milliseconds dwell_on_failure = 0ms) {
  Run r;
  r.reporter.dwell_on_failure = dwell_on_failure;
  // The time covers the whole phase, including shutdown, which the Ctrl-C test bounds.
  auto start = std::chrono::steady_clock::now();
  // Every field that run does not take as an argument is passed empty or null.
  auto phase = run_phase_parallel({.groups = std::move(groups),
                                   .settings = settings,
                                   .workers = workers,
                                   .payloads = no_payloads(),
                                   .process_lifetime_names = std::move(lifetime_names),
                                   .python = python,
                                   .pool = std::move(pool),
                                   .interrupted = interrupted,
                                   .served = nullptr,
                                   .select_imported = {},
                                   .record_reads = {},
                                   .host_fixtures = {},
                                   .import_first = {}},
                                  r.reporter);
  r.took = std::chrono::steady_clock::now() - start;
  // This is EXPECT, not ASSERT, so a failed phase still returns a Run with a default result, and
  // the caller's own checks fail on it.
  EXPECT_TRUE(phase.ok());
  if (phase) r.result = std::move(*phase);
  return r;
}

// The string kinds() gives for a test whose worker died.
const std::string kCrashed = "error: Worker subprocess exited unexpectedly";

}  // namespace

TEST(ParallelPhase, SharesGroupsOutAndReportsEveryTestOnce) {
  FakeInterpreter fake(kScriptedWorker);
  // Four worker processes are started before the phase and handed to it.
  auto pool = pool::start_pool(fake.path(), 4);
  ASSERT_TRUE(pool.ok());
  ASSERT_EQ(4u, pool->size());
  std::vector<pid_t> pooled;
  // The pids are recorded before the pool is moved into the phase.
  for (auto& w : *pool) pooled.push_back(w.child.id());

  // Two groups give two threads: the two processes taken last serve them, the others die. The
  // slow test keeps one busy, so that the other thread takes the second group, however fast
  // the first answers.
  auto r = run({group("a.py", {"slow_t1", "fail_t2"}), group("b.py", {"t3"})}, 4, fake.path(), {}, std::move(*pool));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"a.py::slow_t1", "passed"}, {"a.py::fail_t2", "failed: nope"}, {"b.py::t3", "passed"}}),
            r.reporter.kinds());
  EXPECT_EQ(3, r.reporter.started);
  ASSERT_EQ(3u, r.result.timings.size());
  EXPECT_FALSE(r.result.stopped);
  // rfind with position 0 tests for a prefix: every context line must begin with "  worker #".
  for (auto& rep : r.reporter.results) EXPECT_EQ(0u, rep.context.rfind("  worker #", 0)) << rep.context;

  auto used = r.reporter.worker_pids();
  std::set<pid_t> used_set(used.begin(), used.end());
  EXPECT_EQ((std::set<pid_t>{pooled[2], pooled[3]}), used_set);
  // Every pooled process is reaped by the end of the phase, whether it served a group or not.
  for (pid_t pid : pooled) EXPECT_TRUE(reaped(pid)) << pid;
}

TEST(ParallelPhase, FailureLimitStopsReceivingAndLeavesQueuedGroupsUnreported) {
  FakeInterpreter fake(kScriptedWorker);
  struct Case {
    const char* name;
    std::uint64_t maxfail;
    std::vector<const char*> first;
    bool interrupted;
    std::size_t reported;
  };
  // One worker: the slow test keeps it busy while the driver takes the queued groups.
  std::vector<Case> cases{
      {"limit 1", 1, {"t1", "fail_t2", "slow_t3"}, true, 2},
      {"strict xpass counts", 1, {"xpass_strict_t1", "slow_t2"}, true, 1},
      {"limit 0 never stops", 0, {"fail_t1", "fail_t2", "slow_t3"}, false, 3 + 2},
      {"limit not reached", 3, {"fail_t1", "fail_t2", "t3"}, false, 3 + 2},
  };
  // Trace for "limit 1": t1 passes and fail_t2 fails, reaching maxfail 1 while slow_t3 still
  // sleeps. That gives 2 reports, and the b.py and c.py groups stay queued. maxfail 0 means no
  // limit, so all 3 + 2 tests report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::ModuleGroup first_module;
    // group("a.py", {}) gives one module with no items. The single item of each one-test group is
    // appended, so all the named tests share one module in one task group.
    auto first = group("a.py", {});
    for (auto name : c.first) {
      auto g = group("a.py", {name});
      first.modules[0].items.push_back(g.modules[0].items[0]);
    }
    PhaseSettings settings;
    settings.maxfail = c.maxfail;
    auto r = run({std::move(first), group("b.py", {"t4"}), group("c.py", {"t5"})}, 1, fake.path(), settings);
    // stopped is set by the failure limit. interrupted_by_user stays false because the interrupt
    // check never fires.
    EXPECT_EQ(c.interrupted, r.result.stopped);
    EXPECT_FALSE(r.result.interrupted_by_user);
    // An ASSERT inside the loop ends the whole test on the first case that fails.
    ASSERT_EQ(c.reported, r.reporter.results.size());
    EXPECT_EQ(c.reported, r.result.timings.size());
    auto kinds = r.reporter.kinds();
    if (c.interrupted) {
      // As in a serial run, tests that never ran (queued) or never finished (in flight) get
      // no outcome; nothing is reported as a crash.
      for (auto id : {"b.py::t4", "c.py::t5"}) EXPECT_EQ(0u, kinds.count(id));
      for (const auto& [id, kind] : kinds) EXPECT_NE(kCrashed, kind) << id;
    } else {
      for (auto id : {"b.py::t4", "c.py::t5"}) EXPECT_EQ("passed", kinds[id]);
    }
  }
}

TEST(ParallelPhase, FailureLimitDropsTheResultsWaitingBehindTheStop) {
  FakeInterpreter fake(kScriptedWorker);
  PhaseSettings settings;
  settings.maxfail = 1;
  // The two quick results are already waiting while the failure is being reported; a serial
  // run would have stopped before their tests, so they are dropped like the slow one and the
  // queued group.
  auto r = run(
      {group("a.py", {"fail_t1", "t2", "t3", "slow_t4"}), group("b.py", {"t5"})}, 1, fake.path(), settings, {},
      [] { return false; }, {}, 300ms);
  // With 300 ms spent on the failed report, the quick results of t2 and t3 arrive meanwhile; only
  // the failure is reported and timed.
  EXPECT_EQ((std::map<std::string, std::string>{{"a.py::fail_t1", "failed: nope"}}), r.reporter.kinds());
  EXPECT_EQ(1u, r.result.timings.size());
  EXPECT_TRUE(r.result.stopped);
}

TEST(ParallelPhase, WorkerThatKillsItselfErrsItsGroupWhileOthersCarryOn) {
  FakeInterpreter fake(kScriptedWorker);
  // Two workers and four groups. The process-lifetime name "db" makes a lost worker draw a
  // teardown warning.
  auto r = run(
      {group("a.py", {"t1", "die_t2", "t3"}), group("b.py", {"slow_t4"}), group("c.py", {"t5"}), group("d.py", {"t6"})},
      2, fake.path(), {}, {}, [] { return false; }, {"db"});
  // die_t2 kills its worker, so it and t3 after it in the same group get the crash outcome, while
  // the other groups still pass.
  EXPECT_EQ((std::map<std::string, std::string>{{"a.py::t1", "passed"},
                                                {"a.py::die_t2", kCrashed},
                                                {"a.py::t3", kCrashed},
                                                {"b.py::slow_t4", "passed"},
                                                {"c.py::t5", "passed"},
                                                {"d.py::t6", "passed"}}),
            r.reporter.kinds());
  EXPECT_FALSE(r.result.stopped);
  // The warning comes as a diagnostic whose source is "process-lifetime teardown".
  bool teardown_warned = std::any_of(r.reporter.diagnostics.begin(), r.reporter.diagnostics.end(),
                                     [](auto& d) { return d.source.view() == "process-lifetime teardown"; });
  EXPECT_TRUE(teardown_warned);
  for (pid_t pid : r.reporter.worker_pids()) EXPECT_TRUE(reaped(pid)) << pid;
}

TEST(ParallelPhase, WithoutAnyWorkerEveryTestIsCrashed) {
  LogCapture logs;
  // No interpreter exists at this path, so each test still gets the crash outcome and a timing,
  // and the phase does not count as stopped.
  auto r = run({group("a.py", {"t1", "t2"}), group("b.py", {"t3"})}, 2, "/nonexistent/python3");
  EXPECT_EQ(
      (std::map<std::string, std::string>{{"a.py::t1", kCrashed}, {"a.py::t2", kCrashed}, {"b.py::t3", kCrashed}}),
      r.reporter.kinds());
  EXPECT_EQ(3u, r.result.timings.size());
  EXPECT_FALSE(r.result.stopped);
}

TEST(ParallelPhase, AlwaysAtLeastOneWorkerThread) {
  FakeInterpreter fake(kScriptedWorker);
  // Zero workers, and more workers than groups, both end up with a working thread.
  for (std::size_t workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    // No groups: the one thread finds the queue empty and shuts its worker down.
    auto idle = run({}, workers, fake.path());
    EXPECT_TRUE(idle.reporter.results.empty());
    EXPECT_TRUE(idle.result.timings.empty());
    EXPECT_FALSE(idle.result.stopped);
    EXPECT_TRUE(idle.reporter.worker_pids().empty());  // no task was ever sent
    // With one group, that thread runs the test to a pass.
    auto busy = run({group("a.py", {"t1"})}, workers, fake.path());
    EXPECT_EQ((std::map<std::string, std::string>{{"a.py::t1", "passed"}}), busy.reporter.kinds());
  }
}

TEST(ParallelPhase, OneTestOnAFreshWorkerGivesItsOutcomeUnreported) {
  FakeInterpreter fake(kScriptedWorker);
  RecordingReporter reporter;
  // Runs the single item of a one-test group on a fresh worker with default settings and empty
  // payloads.
  auto once = [&](
                  const char* name, InterruptCheck interrupted = [] { return false; }) {
    auto g = group("a.py", {name});
    return run_on_fresh_worker(g.modules.front().items.front(), PhaseSettings{}, no_payloads(), {}, fake.path(),
                               reporter, interrupted, {});
  };
  // "none" when there is no outcome; otherwise the same "kind: message" form kinds() uses.
  auto kind = [](const std::optional<types::TestOutcome>& o) {
    if (!o) return std::string("none");
    auto* diag = o->diagnostic();
    return std::string(types::outcome_kind_name(o->kind())) + (diag ? ": " + diag->message : "");
  };
  for (auto [name, expected] :
       {std::pair{"t1", "passed"}, std::pair{"fail_t", "failed: nope"}, std::pair{"die_t", kCrashed.c_str()}}) {
    // Each call starts its own worker, which runs the one named test.
    auto outcome = once(name);
    ASSERT_TRUE(outcome.ok()) << name;
    EXPECT_EQ(expected, kind(*outcome)) << name;
  }
  // A worker per call, each reaped; the run's reporter sees the workers' diagnostics only.
  EXPECT_TRUE(reporter.results.empty());
  EXPECT_EQ(0, reporter.started);
  auto pids = reporter.worker_pids();
  // Three distinct pids show that each call used its own process.
  EXPECT_EQ(3u, std::set<pid_t>(pids.begin(), pids.end()).size());
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;

  // An interrupt check that is always true, with a test that sleeps 600 s: the call still
  // succeeds, and there is no outcome.
  auto interrupted = once("hang_t", [] { return true; });
  ASSERT_TRUE(interrupted.ok());
  EXPECT_EQ("none", kind(*interrupted));
}

TEST(ParallelPhase, CtrlCEndsThePhasePromptlyAndLeavesNoProcess) {
  FakeInterpreter fake(kScriptedWorker);
  // The interrupt arrives once both workers are stuck; asked again during the wind-up, it
  // must still be answered at once.
  auto since = std::chrono::steady_clock::now();
  // The check turns true 1.5 s after start and stays true, so every later ask during wind-up also
  // sees the interrupt.
  auto r = run({group("a.py", {"t1", "hang_t2"}), group("b.py", {"hang_t3"}), group("c.py", {"t4"})}, 2, fake.path(),
               {}, {}, [&] { return std::chrono::steady_clock::now() - since > 1500ms; });
  EXPECT_TRUE(r.result.stopped);
  EXPECT_TRUE(r.result.interrupted_by_user);
  // The limit is far below the 600 s the hanging tests would sleep.
  EXPECT_LT(r.took, 10s);
  // What ran is reported; the hanging tests and the queued group are not.
  EXPECT_EQ((std::map<std::string, std::string>{{"a.py::t1", "passed"}}), r.reporter.kinds());
  auto pids = r.reporter.worker_pids();
  // Two pids: one for the a.py task and one for the b.py task, each on its own worker. The c.py
  // group is never sent.
  EXPECT_EQ(2u, pids.size());
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
}

// ---------------------------------------------------------------------------------------------
// Against the real worker module

namespace {

// Each fixture appends "pid event" lines to the file named by QUORVEL_PHASE_LOG, so the test can
// count setups and teardowns per worker process.
constexpr const char* kSampleConftest = R"(import os
import quorvel as qor

def log(text):
    with open(os.environ["QUORVEL_PHASE_LOG"], "a") as f:
        f.write(f"{os.getpid()} {text}\n")

@qor.fixture(lifetime="process")
def resource():
    log("process up")
    yield 1
    log("process down")

@qor.fixture(lifetime="module")
def per_module():
    log("module up")
    yield 2
    log("module down")
)";

// test_fails ends as a failure. test_sleeps_past_its_limit sleeps 30 s against the 1 s timeout the
// test sets.
constexpr const char* kSampleTests = R"(import os
import time
import quorvel as qor

def test_a(resource: qor.Fixture[int], per_module: qor.Fixture[int]):
    assert resource + per_module == 3

def test_b(per_module: qor.Fixture[int]):
    assert per_module == 2

def test_fails():
    assert 1 == 2

def test_sleeps_past_its_limit():
    time.sleep(30)
)";

// The first test kills its worker. The second then gets the crash outcome without running.
constexpr const char* kSampleCrash = R"(import os
import quorvel as qor

def test_kills_its_worker():
    os.kill(os.getpid(), 9)

def test_after_the_crash():
    pass
)";

}  // namespace

TEST(ParallelPhase, RunsTheRealWorkerModule) {
  // Skipped unless an executable .venv/bin/python exists under QUORVEL_SOURCE_DIR.
  const std::string root = std::string(QUORVEL_SOURCE_DIR);
  const std::string python = root + "/.venv/bin/python";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no interpreter with the package installed";
  TempTree project;
  project.add("pyproject.toml", "[tool.quorvel]\n");
  auto conftest = project.add("conftest.py", kSampleConftest);
  project.add("test_one.py", kSampleTests);
  project.add("test_two.py", kSampleTests);
  project.add("test_crash.py", kSampleCrash);
  // The fixtures' log lives in the temporary project. The variable that names it is set with
  // overwrite, read by the conftest, and unset at the end.
  auto log_path = project / "fixtures.log";
  ::setenv("QUORVEL_PHASE_LOG", log_path.c_str(), 1);
  // The worker imports test modules relative to its working directory, which it inherits.
  FakeInterpreter in_project("cd '" + project.root().string() + "' && exec '" + python + "' \"$@\"",
                             FakeInterpreter::Kind::Shell);

  PhaseSettings settings;
  settings.rootdir = project.root().string();
  // A 1 s timeout makes the sleeping test time out.
  settings.timeout_secs = 1;
  // The conftest goes into the payloads, so workers build the two fixtures from it.
  auto payloads = WorkerPayloads::build({conftest}, {}, {}, toml::table{});
  RecordingReporter reporter;
  std::vector<types::TaskGroup> groups;
  groups.push_back(group("test_one.py", {"test_a", "test_b", "test_fails", "test_sleeps_past_its_limit"}));
  groups.push_back(group("test_crash.py", {"test_kills_its_worker", "test_after_the_crash"}));
  groups.push_back(group("test_two.py", {"test_a", "test_b"}));
  // "resource" is the process-lifetime fixture the conftest declares.
  auto phase = run_phase_parallel({.groups = std::move(groups),
                                   .settings = settings,
                                   .workers = 2,
                                   .payloads = payloads,
                                   .process_lifetime_names = {"resource"},
                                   .python = in_project.path(),
                                   .pool = {},
                                   .interrupted = [] { return false; },
                                   .served = nullptr,
                                   .select_imported = {},
                                   .record_reads = {},
                                   .host_fixtures = {},
                                   .import_first = {}},
                                  reporter);
  ASSERT_TRUE(phase.ok());
  EXPECT_FALSE(phase->stopped);
  // Eight timings, 4 + 2 + 2, including the timed-out and crashed tests.
  EXPECT_EQ(8u, phase->timings.size());

  auto kinds = reporter.kinds();
  EXPECT_EQ("passed", kinds["test_one.py::test_a"]);
  EXPECT_EQ("passed", kinds["test_one.py::test_b"]);
  EXPECT_EQ(0u, kinds["test_one.py::test_fails"].rfind("failed", 0)) << kinds["test_one.py::test_fails"];
  EXPECT_EQ(0u, kinds["test_one.py::test_sleeps_past_its_limit"].rfind("timeout", 0))
      << kinds["test_one.py::test_sleeps_past_its_limit"];
  EXPECT_EQ(kCrashed, kinds["test_crash.py::test_kills_its_worker"]);
  EXPECT_EQ(kCrashed, kinds["test_crash.py::test_after_the_crash"]);
  EXPECT_EQ("passed", kinds["test_two.py::test_a"]);
  EXPECT_EQ("passed", kinds["test_two.py::test_b"]);

  // Per worker process: the module fixture once per module that needs it, the process
  // fixture once, torn down when the worker's input ends; the crashed worker never tears down.
  std::map<std::string, std::map<std::string, int>> by_pid;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first space into the pid and the event text.
    auto space = line.find(' ');
    by_pid[line.substr(0, space)][line.substr(space + 1)]++;
  }
  int process_downs = 0, module_ups = 0, module_downs = 0, never_torn_down = 0;
  for (auto& [pid, events] : by_pid) {
    // A worker builds the process fixture at most once and can tear it down only after building
    // it.
    EXPECT_LE(events["process up"], 1) << pid;
    EXPECT_LE(events["process down"], events["process up"]) << pid;
    // Counts process fixtures that were built but never torn down, summed over all pids.
    never_torn_down += events["process up"] - events["process down"];
    process_downs += events["process down"];
    module_ups += events["module up"];
    module_downs += events["module down"];
  }
  EXPECT_EQ(2, module_ups);  // test_one.py and test_two.py, once each
  EXPECT_EQ(2, module_downs);
  EXPECT_GE(process_downs, 1);
  EXPECT_LE(never_torn_down, 1);  // at most the worker that killed itself
  ::unsetenv("QUORVEL_PHASE_LOG");
}
