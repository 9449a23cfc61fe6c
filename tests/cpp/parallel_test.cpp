#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fake_interpreter.h"
#include "log_capture.h"
#include "parallel/drain.h"
#include "parallel/pool.h"
#include "parallel_context/live_workers.h"
#include "process/process.h"

using namespace quorvel;
using namespace quorvel::parallel;
using namespace quorvel::parallel::drain;

namespace {

std::string result_line(std::string_view node_id, int version = 12) {
  return fmt::format(R"({{"outcome":"passed","node_id":"{}","duration_ms":2,"protocol_version":{}}})", node_id,
                     version) +
         "\n";
}

// A line channel already holding `lines`; the sender is kept open unless `close` says so.
struct Feed {
  channel::Sender<std::string> tx;
  channel::Receiver<std::string> rx;
  Feed(const std::vector<std::string>& lines, bool close) {
    auto [s, r] = channel::bounded<std::string>(4096);
    for (auto& l : lines) s.send(l);
    if (!close) tx = std::move(s);
    rx = std::move(r);
  }
};

// What the worker thread sent to the driver so far.
struct Sent {
  MessageSender tx;
  MessageReceiver rx;
  Sent() {
    auto [s, r] = channel::unbounded<WorkerMessage>();
    tx = std::move(s);
    rx = std::move(r);
  }
  std::vector<WorkerMessage> take() {
    std::vector<WorkerMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

const WorkerMessage::Result& as_result(const WorkerMessage& m) { return std::get<WorkerMessage::Result>(m.v); }

std::string error_text(const types::TestOutcome& outcome) {
  auto* diag = outcome.diagnostic();
  return diag ? diag->message : std::string("(no diagnostic)");
}

std::vector<types::TestItemPtr> tests(std::initializer_list<const char*> ids) {
  std::vector<types::TestItemPtr> out;
  for (auto id : ids) {
    auto item = std::make_shared<types::TestItem>();
    item->node_id = types::NodeId(id);
    out.push_back(item);
  }
  return out;
}

process::Child sleeper() {
  process::Command c;
  c.program = "/bin/sleep";
  c.args = {"30"};
  auto r = process::spawn(c);
  return std::move(*r);
}

// A child that has ended, unreaped, as a worker that died is when its output ends.
process::Child ended() {
  process::Command c;
  c.program = "/bin/true";
  auto r = process::spawn(c);
  (void)r->ends_within(std::chrono::seconds(30));
  return std::move(*r);
}

}  // namespace

TEST(Drain, GroupOfMixedLines) {
  LogCapture logs;
  Feed feed({"\n",
             R"({"type":"trace","level":"debug","module":"m","message":"hi"})"
             "\n",
             R"({"type":"diagnostic","severity":"warning","context":"ctx","message":"careful","file":"","lineno":0})"
             "\n",
             "plain text from print()\n", result_line("a.py::t1"), result_line("a.py::t2", 6), result_line("a.py::t1"),
             result_line("b.py::elsewhere"), result_line("a.py::t3", 6), result_line("a.py::next_group")},
            true);
  Sent sent;
  Drained d = drain_worker_results(feed.rx, tests({"a.py::t1", "a.py::t2", "a.py::t3"}), 600, sent.tx, 4);
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  EXPECT_EQ(3u, d.received);
  // A repeated answer and one for a test outside the group are dropped: each test gets one outcome.
  EXPECT_EQ(2u, logs.matching(kNotAwaited).size());

  auto msgs = sent.take();
  ASSERT_EQ(4u, msgs.size());
  auto& diag = std::get<WorkerMessage::Diagnostic>(msgs[0].v).entry;
  EXPECT_EQ("careful", diag.message);
  EXPECT_EQ(reporter::DiagnosticSeverity::Warning, diag.severity);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(fmt::format("a.py::t{}", i), as_result(msgs[i]).node_id.view());
    EXPECT_EQ(4u, as_result(msgs[i]).worker_id);
    EXPECT_EQ(2.0, as_result(msgs[i]).duration);
  }
  EXPECT_EQ(1u, logs.matching("Worker protocol version mismatch — results may be unreliable expected=12 got=6").size());
  EXPECT_EQ(1u, logs.matching("ignoring non-protocol line on worker stdout").size());
  // A line past the expected count is left for whoever reads next.
  EXPECT_EQ(result_line("a.py::next_group"), *feed.rx.try_receive());
}

TEST(Drain, PassedResultsGoOnInOrderAndNeverWaitForTheNextLine) {
  // A failing outcome reaches the driver at once, after the passed ones before it, and a
  // diagnostic after the results before it.
  {
    Feed feed({result_line("a.py::t1"), result_line("a.py::t2"),
               R"({"outcome":"failed","node_id":"a.py::t3","duration_ms":1.5,"message":"boom"})"
               "\n",
               result_line("a.py::t4"),
               R"({"type":"diagnostic","severity":"warning","context":"c","message":"m","file":"","lineno":0})"
               "\n",
               result_line("a.py::t5")},
              true);
    Sent sent;
    Drained d = drain_worker_results(feed.rx, tests({"a.py::t1", "a.py::t2", "a.py::t3", "a.py::t4", "a.py::t5"}), 600,
                                     sent.tx, 0);
    EXPECT_EQ(DrainOutcome::Completed, d.outcome);
    std::vector<std::string> order;
    for (auto& m : sent.take()) {
      if (auto* r = std::get_if<WorkerMessage::Result>(&m.v)) order.push_back(r->node_id.str());
      else order.push_back("diagnostic");
    }
    EXPECT_EQ((std::vector<std::string>{"a.py::t1", "a.py::t2", "a.py::t3", "a.py::t4", "diagnostic", "a.py::t5"}),
              order);
  }
  // While the worker is silent, the passed results read so far are with the driver already.
  {
    Feed feed({result_line("a.py::t1")}, false);
    Sent sent;
    std::thread draining([&] {
      Drained d = drain_worker_results(feed.rx, tests({"a.py::t1", "a.py::t2"}), 600, sent.tx, 0);
      EXPECT_EQ(DrainOutcome::Completed, d.outcome);
    });
    auto first = sent.rx.receive_for(std::chrono::seconds(30));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ("a.py::t1", as_result(*first).node_id.view());
    feed.tx.send(result_line("a.py::t2"));
    draining.join();
    auto msgs = sent.take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ("a.py::t2", as_result(msgs[0]).node_id.view());
  }
}

TEST(Drain, LinesThatAreNoResult) {
  LogCapture logs;
  Feed feed({R"({"outcome":"bogus","node_id":"a.py::t","duration_ms":5})", "42", result_line("a.py::u") + " trailing"},
            true);
  Sent sent;
  Drained d = drain_worker_results(feed.rx, tests({"a.py::t", "a.py::u"}), 600, sent.tx, 0);
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  EXPECT_EQ((std::vector<bool>{true, true}), d.answered);

  auto msgs = sent.take();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ("a.py::t", as_result(msgs[0]).node_id.view());
  EXPECT_EQ(5.0, as_result(msgs[0]).duration);
  EXPECT_EQ(0u, error_text(as_result(msgs[0]).outcome).rfind("Unknown wire result: ", 0));
  EXPECT_EQ(1u, logs.matching("Unknown outcome from worker — treating as error").size());
  EXPECT_EQ(1u, logs.matching("bad worker output").size());
  // A result followed by other text is neither a result nor JSON: a result that other bytes
  // made unreadable, which the test awaited first gets as its error rather than no outcome.
  EXPECT_EQ("a.py::u", as_result(msgs[1]).node_id.view());
  EXPECT_EQ(0u, error_text(as_result(msgs[1]).outcome).rfind(kUnreadableResult, 0));
  EXPECT_EQ(0u, logs.matching("ignoring non-protocol line on worker stdout").size());
}

TEST(Drain, LinesBehindStrayBytesAreReadFromWhereTheWorkersOwnBegins) {
  // Bytes a test wrote without a line end come in front of the worker's next line; they may
  // hold the beginning of a line themselves.
  const std::string trace = R"({"type":"trace","level":"debug","module":"w","message":"beat"})";
  Feed feed({"xy" + result_line("a.py::t1"), R"(z{"outcome":"pa)" + result_line("a.py::t2"), "" + trace,
             R"({"outcome":"failed","node_id":"a.py::t3",)" + std::string("{ not json\n")},
            false);
  Sent sent;
  Drained d = drain_worker_results(feed.rx, tests({"a.py::t1", "a.py::t2", "a.py::t3"}), 600, sent.tx, 0);
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  auto msgs = sent.take();
  ASSERT_EQ(3u, msgs.size());
  EXPECT_EQ("a.py::t1", as_result(msgs[0]).node_id.view());
  EXPECT_EQ(types::OutcomeKind::Passed, as_result(msgs[0]).outcome.kind());
  EXPECT_EQ("a.py::t2", as_result(msgs[1]).node_id.view());
  EXPECT_EQ(types::OutcomeKind::Passed, as_result(msgs[1]).outcome.kind());
  // Nothing to read behind them: the test in flight gets the error at once, not the watchdog's.
  EXPECT_EQ("a.py::t3", as_result(msgs[2]).node_id.view());
  EXPECT_EQ(0u, error_text(as_result(msgs[2]).outcome).rfind(kUnreadableResult, 0));
}

TEST(Drain, LogsOnlyTheBeginningOfABadLine) {
  LogCapture logs;
  std::string huge(1 << 20, 'x');
  Feed feed({huge + "\n", "{\"type\":\"" + huge + "\"}\n", "{\"k\":\"" + huge + "\"}\n", result_line("a.py::t")}, true);
  Sent sent;
  Drained d = drain_worker_results(feed.rx, tests({"a.py::t"}), 600, sent.tx, 0);
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  for (auto needle :
       {"ignoring non-protocol line on worker stdout", "unknown worker message type", "bad worker output"}) {
    auto found = logs.matching(needle);
    ASSERT_EQ(1u, found.size()) << needle;
    EXPECT_LT(found[0].size(), 1000u) << needle;
    EXPECT_NE(std::string::npos, found[0].find(" bytes)")) << needle;
  }
}

TEST(Drain, EndsOfAGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool closed;
    std::vector<types::TestItemPtr> group;
    std::uint64_t watchdog;
    DrainOutcome outcome;
    std::size_t received;
  } cases[] = {
      {"nothing expected", {}, false, {}, 0, DrainOutcome::Completed, 0},
      {"output ends early", {result_line("t1")}, true, tests({"t1", "t2"}), 600, DrainOutcome::Lost, 1},
      {"watchdog expired", {}, false, tests({"t1"}), 0, DrainOutcome::Unresponsive, 0},
      // A huge watchdog saturates instead of wrapping into an expired deadline.
      {"huge watchdog", {result_line("t1")}, true, tests({"t1", "t2"}), UINT64_MAX, DrainOutcome::Lost, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(c.lines, c.closed);
    Sent sent;
    Drained d = drain_worker_results(feed.rx, c.group, c.watchdog, sent.tx, 0);
    EXPECT_EQ(c.outcome, d.outcome);
    EXPECT_EQ(c.received, d.received);
  }
}

TEST(Drain, LostGroupGetsTeardownWarningThenCrashes) {
  Sent sent;
  auto group = tests({"a.py::t1", "a.py::t2", "a.py::t3"});
  std::vector<std::string> names = {"db", "tmp_root"};
  auto child = ended();
  DrainGroup g{group, "a.py", names, 2, child, sent.tx, 35};
  // The worker answered the second test first and then went away.
  auto end = handle_drain_outcome(Drained{DrainOutcome::Lost, {false, true, false}, 1}, g);
  EXPECT_FALSE(end.go_on);
  EXPECT_TRUE(end.again.empty());
  EXPECT_EQ(0, child.wait()->code());  // ended by itself, not killed

  auto msgs = sent.take();
  ASSERT_EQ(3u, msgs.size());
  auto& warning = std::get<WorkerMessage::Diagnostic>(msgs[0].v).entry;
  EXPECT_EQ(reporter::DiagnosticSeverity::Warning, warning.severity);
  EXPECT_EQ("process-lifetime teardown", warning.source.view());
  EXPECT_EQ(
      "worker 2 was lost before it finished, so any process-lifetime fixture it had built was never torn down. No "
      "other process runs those teardowns. Declared in this suite: db, tmp_root — this worker may have built only "
      "some of them. Anything they release outside the process, such as a temp directory, a database or a lock, is "
      "still held.",
      warning.message);
  EXPECT_FALSE(warning.detail.has_value());
  EXPECT_EQ("a.py::t1", as_result(msgs[1]).node_id.view());
  EXPECT_EQ("a.py::t3", as_result(msgs[2]).node_id.view());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ("Worker subprocess exited unexpectedly", error_text(as_result(msgs[i]).outcome));
    EXPECT_EQ(0.0, as_result(msgs[i]).duration);
  }
}

TEST(Drain, AWorkerThatLivesOnWithoutItsPipesIsKilledAndTheTestsAfterItRunAgain) {
  // Its output ended while it lives: a test closed its pipes. That test gets the error naming
  // it; the tests after it are handed back to run on a fresh worker.
  Sent sent;
  auto group = tests({"a.py::t1", "a.py::t2", "a.py::t3", "a.py::t4"});
  std::vector<std::string> no_names;
  auto child = sleeper();
  DrainGroup g{group, "a.py", no_names, 0, child, sent.tx, 35};
  auto end = handle_drain_outcome(Drained{DrainOutcome::Lost, {true, false, false, false}, 1}, g);
  EXPECT_EQ(SIGKILL, child.wait()->signal());
  EXPECT_FALSE(end.go_on);
  ASSERT_EQ(2u, end.again.size());
  EXPECT_EQ("a.py::t3", end.again[0]->node_id.view());
  EXPECT_EQ("a.py::t4", end.again[1]->node_id.view());
  auto msgs = sent.take();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("a.py::t2", as_result(msgs[0]).node_id.view());
  EXPECT_EQ(kPipesClosed, error_text(as_result(msgs[0]).outcome));
}

TEST(Drain, UnresponsiveGroupIsKilledAndTimedOut) {
  LogCapture logs;
  Sent sent;
  auto group = tests({"a.py::t1", "a.py::t2"});
  std::vector<std::string> no_names;
  auto child = sleeper();
  DrainGroup g{group, "a.py", no_names, 0, child, sent.tx, 35};
  EXPECT_FALSE(handle_drain_outcome(Drained{DrainOutcome::Unresponsive, {false, false}, 0}, g).go_on);
  EXPECT_EQ(SIGKILL, child.wait()->signal());

  auto msgs = sent.take();  // no teardown warning without process-lifetime fixtures
  ASSERT_EQ(2u, msgs.size());
  for (auto& m : msgs) {
    EXPECT_EQ("Worker subprocess unresponsive after 35s", error_text(as_result(m).outcome));
    EXPECT_EQ(35000.0, as_result(m).duration);
  }
  EXPECT_EQ(1u, logs.matching("ERROR _quorvel::parallel::drain: worker subprocess unresponsive; killing module=a.py "
                              "watchdog_secs=35")
                    .size());

  EXPECT_TRUE(handle_drain_outcome(Drained{DrainOutcome::Completed, {true, true}, 2}, g).go_on);
  EXPECT_TRUE(sent.take().empty());
}

TEST(Drain, AWorkerThatStopsItselfEndsItsGroupWithoutOutcomes) {
  // The result before the word goes on first; the tests after it get nothing, not even a sentinel.
  struct Case {
    const char* line;
    DrainOutcome outcome;
    std::size_t message;  // the WorkerMessage alternative the driver gets
  } cases[] = {
      {R"({"type":"interrupted"})", DrainOutcome::Interrupted, 2},
      {R"({"type":"failure_limit"})", DrainOutcome::FailureLimit, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    Feed feed({result_line("a.py::t1"), std::string(c.line) + "\n"}, false);
    Sent sent;
    auto group = tests({"a.py::t1", "a.py::t2", "a.py::t3"});
    Drained d = drain_worker_results(feed.rx, group, 600, sent.tx, 0);
    EXPECT_EQ(c.outcome, d.outcome);
    EXPECT_EQ(1u, d.received);
    std::vector<std::string> names = {"db"};
    auto child = sleeper();
    EXPECT_FALSE(handle_drain_outcome(d, DrainGroup{group, "a.py", names, 0, child, sent.tx, 35}).go_on);
    auto msgs = sent.take();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ("a.py::t1", as_result(msgs[0]).node_id.view());
    EXPECT_EQ(c.message, msgs[1].v.index());
    (void)child.kill();
    (void)child.wait();
  }
  static_assert(std::is_same_v<WorkerMessage::Interrupted, std::variant_alternative_t<2, decltype(WorkerMessage::v)>>);
  static_assert(std::is_same_v<WorkerMessage::FailureLimit, std::variant_alternative_t<3, decltype(WorkerMessage::v)>>);
}

TEST(Drain, ASilentWorkerIsBlamedOnATeardownOnlyWhileItRuns) {
  auto teardown = [](std::string_view scope) {
    return fmt::format(R"({{"type":"teardown_begun","scope":"{}"}})", scope) + "\n";
  };
  const std::string ended = R"({"type":"teardown_ended"})"
                            "\n";
  std::vector<std::string> names = {"db"};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string blamed;
  } cases[] = {
      // The previous group's module teardown hangs before this group's first test.
      {"hangs", {teardown("end_module(a.py)")}, "end_module(a.py)"},
      // It ended: the silence is the test's, which times out.
      {"ended", {teardown("end_module(a.py)"), ended}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(c.lines, false);
    Sent sent;
    auto group = tests({"b.py::t1"});
    Drained d = drain_worker_results(feed.rx, group, 1, sent.tx, 0);
    EXPECT_EQ(DrainOutcome::Unresponsive, d.outcome);
    EXPECT_EQ(c.blamed, d.teardown);
    auto child = sleeper();
    EXPECT_FALSE(handle_drain_outcome(d, DrainGroup{group, "b.py", names, 0, child, sent.tx, 1}).go_on);
    EXPECT_EQ(SIGKILL, child.wait()->signal());
    auto msgs = sent.take();
    if (c.blamed.empty()) {
      ASSERT_EQ(2u, msgs.size());  // the process-lifetime warning, then the test's timeout
      EXPECT_EQ("b.py::t1", as_result(msgs[1]).node_id.view());
    } else {
      // The run ends on it: the test that never started gets no outcome.
      ASSERT_EQ(1u, msgs.size());
      EXPECT_EQ(c.blamed, std::get<WorkerMessage::TeardownOverrun>(msgs[0].v).scope);
    }
  }
  // After the last group too.
  Feed feed({teardown("end_process")}, false);
  Sent sent;
  EXPECT_FALSE(drain_until_eof(feed.rx, 1, sent.tx, 0));
  auto msgs = sent.take();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("end_process", std::get<WorkerMessage::TeardownOverrun>(msgs[0].v).scope);
}

TEST(Drain, AServedFileWhoseImportDiffersIsAnsweredByItsImport) {
  const std::string items =
      R"([{"fn_name":"t1","lineno":3,"markers":[],"param_id":null,"param_values":[],"is_async":false,)"
      R"("fixture_deps":[],"fixref_deps":[],"arranged":[]},)"
      R"({"fn_name":"t9","lineno":7,"markers":["slow"],"param_id":"1","param_values":[["n","1"]],"is_async":false,)"
      R"("fixture_deps":[],"fixref_deps":[],"arranged":[]}])";
  Feed feed({R"({"type":"served_changed","module_path":"a.py","items":)" + items +
                 R"(,"namespace_replaced":false})"
                 "\n",
             R"({"type":"served_broken","module_path":"c.py","message":"RuntimeError: broke","in_file":true})"
             "\n",
             R"({"type":"served_read","module_path":"b.py","environ":["CASES","HOME"]})"
             "\n",
             result_line("b.py::t1")},
            false);
  Sent sent;
  // A group of three files: a.py's import differs, c.py no longer imports, b.py's import is as
  // served (its reads are told) and runs.
  auto group = tests({"a.py::t1", "a.py::t2", "b.py::t1", "c.py::t1"});
  Drained d = drain_worker_results(feed.rx, group, 600, sent.tx, 0);
  // The tests of the two files get no outcome here and wait for none.
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  ASSERT_EQ(1u, d.replaced.size());
  auto msgs = sent.take();
  ASSERT_EQ(4u, msgs.size());
  auto& changed = std::get<WorkerMessage::ServedChanged>(msgs[0].v);
  EXPECT_EQ("a.py", changed.module_path);
  ASSERT_EQ(2u, changed.imported.size());
  EXPECT_EQ("a.py::t1", changed.imported[0]->node_id.view());
  EXPECT_EQ("a.py::t9[1]", changed.imported[1]->node_id.view());
  EXPECT_TRUE(changed.imported[1]->markers.contains("slow"));
  auto* broken = std::get_if<types::CollectError::File>(&std::get<WorkerMessage::ServedBroken>(msgs[1].v).error.v);
  ASSERT_NE(nullptr, broken);
  EXPECT_EQ("c.py", broken->path.string());
  EXPECT_EQ("RuntimeError: broke", broken->message);
  const auto& read = std::get<WorkerMessage::ServedRead>(msgs[2].v);
  EXPECT_EQ("b.py", read.module_path);
  EXPECT_EQ((std::vector<std::string>{"CASES", "HOME"}), read.environ);
  EXPECT_EQ("b.py::t1", as_result(msgs[3]).node_id.view());
  // What the driver selects of the import reaches the worker thread through the group's end.
  ASSERT_TRUE(changed.reply.send(std::vector<types::TestItemPtr>{changed.imported[1]}));
  auto selected = d.replaced[0].try_receive();
  ASSERT_TRUE(selected);
  ASSERT_EQ(1u, selected->size());
  EXPECT_EQ("a.py::t9[1]", selected->front()->node_id.view());
}

TEST(Drain, AnAnnouncementInPartsIsTakenWholeOnceItsLastPartComes) {
  auto part = [](std::string_view fn, bool more) {
    return fmt::format(R"({{"type":"served_changed","module_path":"a.py","items":[{{"fn_name":"{}","lineno":1,)"
                       R"("markers":[],"param_id":null,"param_values":[],"is_async":false,"fixture_deps":[],)"
                       R"("fixref_deps":[],"arranged":[]}}],"namespace_replaced":true,"more":{}}})",
                       fn, more) +
           "\n";
  };
  auto group = tests({"a.py::t1", "b.py::t1"});
  {
    // A trace of the worker's heartbeat between two parts changes nothing.
    Feed feed({part("t1", true),
               R"({"type":"trace","level":"debug","module":"m","message":"beat"})"
               "\n",
               part("t2", true), part("t3", false), result_line("b.py::t1")},
              false);
    Sent sent;
    Drained d = drain_worker_results(feed.rx, group, 600, sent.tx, 0);
    EXPECT_EQ(DrainOutcome::Completed, d.outcome);
    ASSERT_EQ(1u, d.replaced.size());
    auto msgs = sent.take();
    ASSERT_EQ(2u, msgs.size());
    auto& changed = std::get<WorkerMessage::ServedChanged>(msgs[0].v);
    ASSERT_EQ(3u, changed.imported.size());
    EXPECT_EQ("a.py::t1", changed.imported[0]->node_id.view());
    EXPECT_EQ("a.py::t3", changed.imported[2]->node_id.view());
    EXPECT_TRUE(changed.namespace_replaced);
  }
  {
    // A worker lost before the last part: the file's tests were never settled, and get the
    // outcome of a lost group's tests.
    Feed feed({part("t1", true), result_line("b.py::t1")}, true);
    Sent sent;
    Drained d = drain_worker_results(feed.rx, group, 600, sent.tx, 0);
    EXPECT_EQ(DrainOutcome::Lost, d.outcome);
    EXPECT_EQ((std::vector<bool>{false, true}), d.answered);
    EXPECT_TRUE(d.replaced.empty());
  }
}

TEST(Drain, AnAnnouncementThatCannotBeReadStopsTheRunNamingItsFile) {
  LogCapture logs;
  // As the reader hands on a line cut at the line cap.
  std::string cut =
      R"({"type":"served_changed","module_path":"dir/a \"b\".py","items":[{"fn_name":"t1","param_id":"xx)";
  Feed feed({cut + "\n", result_line("b.py::t1")}, false);
  Sent sent;
  auto group = tests({R"(dir/a "b".py::t1)", "b.py::t1"});
  Drained d = drain_worker_results(feed.rx, group, 600, sent.tx, 0);
  EXPECT_EQ(DrainOutcome::Completed, d.outcome);
  auto msgs = sent.take();
  ASSERT_EQ(2u, msgs.size());
  auto* broken = std::get_if<types::CollectError::File>(&std::get<WorkerMessage::ServedBroken>(msgs[0].v).error.v);
  ASSERT_NE(nullptr, broken);
  EXPECT_EQ(R"(dir/a "b".py)", broken->path.string());
  EXPECT_NE(std::string::npos, broken->message.find("cannot be read")) << broken->message;
  EXPECT_EQ("b.py::t1", as_result(msgs[1]).node_id.view());
  // Any other line that is no JSON is still only skipped.
  for (std::string_view other :
       {R"({"type":"served_changed","module_path":)", R"({"type":"served_changed")",
        R"({"type":"served_changed","module_path":"a.py)", R"({"type":"diagnostic","module_path":"a.py","items":[)"})
    EXPECT_FALSE(worker_result::unreadable_announcement(other)) << other;
}

TEST(Drain, NonResultLines) {
  LogCapture logs;
  Sent sent;
  using worker_result::WireControl;
  namespace control = worker_result::control;
  struct Case {
    std::string line;
    bool consumed;
    bool trace = false;
    std::optional<WireControl> control{};
  } cases[] = {
      {R"({"type":"trace","level":"warn","module":"pkg.mod","message":"shown"})", true, true},
      {R"({"type":"trace","level":"warning","module":"pkg.mod","message":"only at trace level"})", true, true},
      {R"({"type":"trace","level":3})", true, true},  // unreadable: dropped without a word
      {R"({"type":"progress"})", true},
      // The worker's control lines: the drain's business, not the run's report.
      {R"({"type":"interrupted"})", true, false, WireControl{control::Interrupted{}}},
      {R"({"type":"failure_limit","since":"a later version"})", true, false, WireControl{control::FailureLimit{}}},
      {R"({"type":"teardown_begun","scope":"end_task"})", true, false, WireControl{control::TeardownBegun{"end_task"}}},
      {R"({"type":"teardown_ended"})", true, false, WireControl{control::TeardownEnded{}}},
      {R"({"type":"time_limit","seconds":6.5})", true, false, WireControl{control::TimeLimit{6.5}}},
      {R"({"type":"leftovers","threads":["sleeper"],"children":[]})", true, false,
       WireControl{control::Leftovers{{"sleeper"}, {}}}},
      {R"({"type":"fixture_timings","fixtures":[["db",12.5,2,0.5,2]]})", true, false,
       WireControl{control::FixtureTimings{{{"db", 12.5, 2, 0.5, 2}}}}},
      {R"({"type":"served_read","module_path":"a.py","environ":["HOME"]})", true, false,
       WireControl{control::ServedRead{"a.py", {"HOME"}}}},
      // Unreadable control lines are dropped, as unreadable diagnostics are.
      {R"({"type":"teardown_begun"})", true},
      {R"({"type":"time_limit","seconds":"6"})", true},
      {R"({"type":"time_limit","seconds":0})", true},
      {R"({"type":"time_limit","seconds":-1})", true},
      {R"({"type":"leftovers","threads":[1],"children":[]})", true},
      {R"({"type":"fixture_timings","fixtures":[["db",12.5,2,0.5]]})", true},
      {R"({"type":"fixture_timings","fixtures":[["db",-1,2,0.5,2]]})", true},
      {R"({"type":"fixture_timings","fixtures":[["db",1,-2,0.5,2]]})", true},
      {R"({"type":"served_changed","module_path":"a.py","items":[{"fn_name":1}],"namespace_replaced":false})", true},
      {R"({"type":"served_changed","module_path":"a.py","items":[]})", true},
      {R"({"type":"served_broken","module_path":"a.py","message":"m"})", true},
      {R"({"type":"served_read","module_path":"a.py"})", true},
      {R"({"type":"served_read","module_path":"a.py","environ":[1]})", true},
      {R"({"type":"result","outcome":"passed"})", false},
      {R"({"outcome":"passed"})", false},
      {"not json", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    Dispatched got = dispatch_non_result(c.line, sent.tx);
    EXPECT_EQ(c.consumed, got.consumed);
    EXPECT_EQ(c.trace, got.trace);
    ASSERT_EQ(c.control.has_value(), got.control.has_value());
    if (!c.control) continue;
    ASSERT_EQ(c.control->index(), got.control->index());
    if (auto* begun = std::get_if<control::TeardownBegun>(&*got.control)) {
      EXPECT_EQ("end_task", begun->scope);
    }
    if (auto* limit = std::get_if<control::TimeLimit>(&*got.control)) {
      EXPECT_EQ(6.5, limit->seconds);
    }
    if (auto* left = std::get_if<control::Leftovers>(&*got.control)) {
      EXPECT_EQ(std::vector<std::string>{"sleeper"}, left->threads);
      EXPECT_TRUE(left->children.empty());
    }
    if (auto* timings = std::get_if<control::FixtureTimings>(&*got.control)) {
      ASSERT_EQ(1u, timings->fixtures.size());
      const auto& db = timings->fixtures[0];
      EXPECT_EQ("db", db.name);
      EXPECT_EQ(12.5, db.total_setup_ms);
      EXPECT_EQ(2u, db.setup_count);
      EXPECT_EQ(0.5, db.total_teardown_ms);
      EXPECT_EQ(2u, db.teardown_count);
    }
    if (auto* read = std::get_if<control::ServedRead>(&*got.control)) {
      EXPECT_EQ("a.py", read->module_path);
      EXPECT_EQ(std::vector<std::string>{"HOME"}, read->environ);
    }
  }
  EXPECT_EQ(1u, logs.matching(" WARN _quorvel::parallel::drain: shown module=pkg.mod").size());
  EXPECT_TRUE(logs.matching("only at trace level").empty());
  EXPECT_EQ(1u, logs.matching("unknown worker message type — skipping msg_type=progress").size());
  EXPECT_TRUE(sent.take().empty());
}

TEST(Drain, AfterTheLastGroup) {
  LogCapture logs;
  std::vector<std::string> lines(kTailCap, R"({"type":"trace","level":"debug","module":"m","message":"x"})");
  lines.insert(lines.begin() + 3, "\n");  // blank lines are not counted
  lines.push_back("one too many\n");
  Sent sent;
  {
    Feed feed(lines, true);
    EXPECT_FALSE(drain_until_eof(feed.rx, 600, sent.tx, 1));
    EXPECT_EQ(1u, logs.matching("worker emitted more than the tail cap after its final task group; abandoning the "
                                "rest worker_id=1 max=1024")
                      .size());
  }
  {
    Feed feed({result_line("late"), "not json\n"}, true);
    EXPECT_TRUE(drain_until_eof(feed.rx, 600, sent.tx, 1));
    EXPECT_EQ(2u, logs.matching("unexpected result after the final task group — skipping").size());
  }
  {
    // The worker ended with its output read while a process it left behind holds the pipe open:
    // the queued lines are the last, and the tail ends then rather than at the watchdog.
    Feed feed({R"({"type":"trace","level":"debug","module":"m","message":"x"})"
               "\n",
               result_line("late")},
              false);
    int looks = 0;
    EXPECT_TRUE(drain_until_eof(feed.rx, 30, sent.tx, 1, [&looks] { return ++looks >= 2; }));
    EXPECT_EQ(3u, logs.matching("unexpected result after the final task group — skipping").size());
  }
  {
    Feed feed({}, false);
    EXPECT_FALSE(drain_until_eof(feed.rx, 0, sent.tx, 1));
    EXPECT_EQ(1u, logs.matching("worker did not close stdout within the watchdog; abandoning its remaining output "
                                "worker_id=1")
                      .size());
  }
  EXPECT_TRUE(sent.take().empty());
}

TEST(Pool, StartsWhatItCanAndKillsWhatWasNeverTaken) {
  LogCapture logs;
  FakeInterpreter fake("import time\ntime.sleep(30)");
  auto started = pool::start_pool(fake.path(), 3);
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(3u, started->size());
  std::vector<pid_t> pids;
  for (auto& w : *started) pids.push_back(w.child.id());

  { pool::PoolGuard never_taken(std::move(*started)); }
  for (pid_t pid : pids) {
    int status;
    EXPECT_EQ(-1, ::waitpid(pid, &status, WNOHANG)) << "process " << pid << " was not reaped";
  }

  auto none = pool::start_pool("/nonexistent/python3", 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(2u, logs.matching("failed to spawn worker").size());
}

TEST(Pool, TwoOrMoreWorkersAreForkedFromOneStarterThatOutlivesTheirHandles) {
  // Each worker says which process it was forked from.
  FakeInterpreter fake("import os, time\nout.write(f'{os.getppid()}\\n'.encode())\nout.flush()\ntime.sleep(30)");
  auto started = pool::start_pool(fake.path(), 3);
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(3u, started->size());
  std::set<std::string> parents;
  std::vector<pid_t> pids;
  for (auto& w : *started) {
    EXPECT_TRUE(w.child.adopted());
    auto line = w.lines.receive();
    parents.insert(line ? *line : "<none>");
    pids.push_back(w.child.id());
  }
  ASSERT_EQ(1u, parents.size());
  EXPECT_NE(std::to_string(::getpid()) + "\n", *parents.begin());

  { pool::PoolGuard never_taken(std::move(*started)); }
  // Killed, and reaped by the starter once the last handle went, which the guard waited for.
  for (pid_t pid : pids) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " is left";
}

TEST(Drain, DriverReportsKnownResultsOnly) {
  struct Recorder : reporter::Reporter {
    std::vector<std::string> events;
    void test_started(const types::TestItem& item) override { events.push_back("started " + item.node_id.str()); }
    void test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                        const parallel_context::ParallelContext* context, types::DurationMs duration) override {
      events.push_back(fmt::format("completed {} {} worker {} {}ms", item.node_id.view(),
                                   types::outcome_kind_name(outcome.kind()), context ? context->worker : 0, duration));
    }
    types::ExitCode finish(const std::vector<types::CollectError>&, bool, const reporter::ReporterSession&) override {
      return 0;
    }
  } recorder;
  LogCapture logs;
  auto phase_tests = tests({"a.py::t1"});
  TestsById by_id{{phase_tests[0]->node_id.view(), phase_tests[0]}};
  std::vector<types::TestTiming> timings;
  parallel_context::ParallelContext context{std::make_shared<parallel_context::InFlightSet>(), 2};

  auto known = handle_worker_result({types::NodeId("a.py::t1"), types::TestOutcome::crashed_sentinel(), 4.0}, by_id,
                                    recorder, timings, &context);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(types::OutcomeKind::Error, known->kind());
  auto unknown = handle_worker_result({types::NodeId(kMalformedNodeId), types::TestOutcome(), 0.0}, by_id, recorder,
                                      timings, &context);
  EXPECT_FALSE(unknown.has_value());

  EXPECT_EQ((std::vector<std::string>{"started a.py::t1", "completed a.py::t1 error worker 2 4ms"}), recorder.events);
  ASSERT_EQ(1u, timings.size());
  EXPECT_EQ("a.py::t1", timings[0].node_id.view());
  EXPECT_EQ(4.0, timings[0].duration);
  EXPECT_EQ(types::OutcomeKind::Error, timings[0].kind);
  EXPECT_EQ(1u,
            logs.matching("worker sent unknown node_id — skipping result node_id=<worker>::malformed_output").size());
}

TEST(Pool, AnEarlyPoolIsTakenOnlyWhileTheEnvironmentIsUnchanged) {
  // Each worker says which value of the variable it started with.
  FakeInterpreter fake("import os, time\nout.write((os.environ.get('QUORVEL_EARLY_TEST', 'unset') + '\\n').encode())\n"
                       "out.flush()\ntime.sleep(30)");
  auto first_lines = [](pool::Pool& taken) {
    std::vector<std::string> seen;
    for (auto& w : taken) {
      auto line = w.lines.receive();
      seen.push_back(line ? *line : "<none>");
    }
    return seen;
  };
  {
    pool::EarlyPool early(fake.path(), 3);
    auto taken = early.take(2);  // fewer task groups than foreseen: the surplus is killed
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ((std::vector<std::string>{"unset\n", "unset\n"}), first_lines(*taken));
    worker_session::kill_started(*taken);
  }
  {
    pool::EarlyPool early(fake.path(), 2);
    ::setenv("QUORVEL_EARLY_TEST", "set meanwhile", 1);
    auto taken = early.take(3);
    ::unsetenv("QUORVEL_EARLY_TEST");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ((std::vector<std::string>{"set meanwhile\n", "set meanwhile\n", "set meanwhile\n"}), first_lines(*taken));
    worker_session::kill_started(*taken);
  }
}

TEST(LiveWorkers, AStopEndsAWorkersInputButNotAFileThatTookItsNumber) {
  // A test run in this process may have closed the worker's input, and a file of its own taken
  // the number: the stop leaves that file as it is.
  for (bool taken : {false, true}) {
    process::Command command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    command.stdin_mode = process::Stdio::Pipe;
    auto child = process::spawn(command);
    ASSERT_TRUE(child.ok());
    const int number = child->stdin_pipe.get();
    parallel_context::LiveWorkers live;
    live.add(0, child->id(), child->stdin_pipe.named());
    int theirs[2];
    ASSERT_EQ(0, ::pipe2(theirs, O_CLOEXEC));
    if (taken) {
      ASSERT_EQ(number, ::dup2(theirs[1], number));
    }
    struct stat before {};
    ASSERT_EQ(0, ::fstat(number, &before));
    live.interrupt_all();
    struct stat after {};
    ASSERT_EQ(0, ::fstat(number, &after));
    // Ended, its number names the null device; taken, the test's pipe still.
    EXPECT_EQ(taken, before.st_ino == after.st_ino) << taken;
    EXPECT_EQ(!taken, S_ISCHR(after.st_mode)) << taken;
    (void)child->kill();
    (void)child->wait();
    ::close(number);  // either way no longer the child's pipe: its owner leaves it
    ::close(theirs[0]);
    ::close(theirs[1]);
  }
}
