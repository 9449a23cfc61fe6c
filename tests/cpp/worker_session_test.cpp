#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_interpreter.h"
#include "log_capture.h"
#include "parallel/drain.h"
#include "process/fd.h"
#include "worker_session/watchdog.h"
#include "worker_session/worker_process.h"
#include "worker_session/worker_thread.h"

using namespace quorvel;
using namespace quorvel::worker_session;
using namespace std::chrono_literals;

namespace {

WorkerProcess start(const FakeInterpreter& fake) {
  auto r = setup_worker_process(fake.path());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
  return std::move(**r);
}

// Every line until the channel closes; fails the test instead of hanging.
std::vector<std::string> all_lines(WorkerProcess& w) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = w.lines.receive_for(20s);
    if (!line) {
      EXPECT_EQ(channel::RecvError::Disconnected, line.error());
      return lines;
    }
    lines.push_back(std::move(*line));
  }
}

}  // namespace

TEST(WorkerProcess, DeliversLinesAsWritten) {
  FakeInterpreter fake(R"(out.write(b"first\n\nlast without newline"))");
  WorkerProcess w = start(fake);
  EXPECT_EQ((std::vector<std::string>{"first\n", "\n", "last without newline"}), all_lines(w));
  EXPECT_EQ(0, w.child.wait()->code());
}

TEST(WorkerProcess, InputIsBufferedUntilFlushAndClosedOnDrop) {
  // Echoes each task line back and exits at end of input.
  FakeInterpreter fake(R"(
for line in sys.stdin.buffer:
    out.write(b"got " + line)
    out.flush()
out.write(b"bye\n")
)");
  WorkerProcess w = start(fake);
  ASSERT_TRUE(w.stdin.write("task 1\n").ok());
  EXPECT_EQ(channel::RecvError::Timeout, w.lines.receive_for(50ms).error());
  ASSERT_TRUE(w.stdin.flush().ok());
  EXPECT_EQ("got task 1\n", *w.lines.receive_for(20s));

  ASSERT_TRUE(w.stdin.write("task 2\n").ok());
  { auto dropped = std::move(w.stdin); }  // flushes, then the worker reads end of input
  EXPECT_EQ((std::vector<std::string>{"got task 2\n", "bye\n"}), all_lines(w));
  EXPECT_EQ(0, w.child.wait()->code());
}

TEST(WorkerProcess, CutsOverlongLines) {
  LogCapture logs;
  // Lines of exactly the cap, one byte over, and one whose cut splits a two-byte character.
  FakeInterpreter fake(R"(
cap = 10485760
out.write(b"a" * (cap - 1) + b"\n")
out.write(b"b" * cap + b"\n")
out.write(b"c" * (cap - 1) + "é".encode() + b"\n")
)");
  WorkerProcess w = start(fake);
  auto lines = all_lines(w);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string(kMaxLineBytes - 1, 'a') + "\n", lines[0]);
  EXPECT_EQ(std::string(kMaxLineBytes, 'b'), lines[1]);
  EXPECT_EQ(std::string(kMaxLineBytes - 1, 'c') + "\xEF\xBF\xBD", lines[2]);

  auto cut = logs.matching("Worker stdout line exceeds 10485760 bytes — truncating");
  ASSERT_EQ(2u, cut.size());
  EXPECT_NE(std::string::npos, cut[0].find("_quorvel::worker_session"));
  EXPECT_NE(std::string::npos, cut[0].find("len=10485761"));
  EXPECT_NE(std::string::npos, cut[1].find("len=10485762"));
  EXPECT_EQ(1u, logs.matching("invalid UTF-8 on worker stdout").size());
  (void)w.child.wait();
}

TEST(WorkerProcess, ReplacesUndecodableBytes) {
  LogCapture logs;
  FakeInterpreter fake(R"(out.write(b"ok\xff\xfe then \xe2\x82x\n"))");
  WorkerProcess w = start(fake);
  EXPECT_EQ((std::vector<std::string>{"ok\xEF\xBF\xBD\xEF\xBF\xBD then \xEF\xBF\xBDx\n"}), all_lines(w));
  auto warned = logs.matching("invalid UTF-8 on worker stdout — replacing the undecodable bytes");
  ASSERT_EQ(1u, warned.size());
  EXPECT_NE(std::string::npos, warned[0].find("error=invalid utf-8 sequence of 1 bytes from index 2"));
  (void)w.child.wait();
}

TEST(WorkerProcess, KillThenWaitLeavesNoZombie) {
  FakeInterpreter fake("import time\ntime.sleep(30)");
  WorkerProcess w = start(fake);
  pid_t pid = w.child.id();
  ASSERT_TRUE(w.child.kill().ok());
  EXPECT_EQ(SIGKILL, w.child.wait()->signal());
  int status;
  EXPECT_EQ(-1, ::waitpid(pid, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  // The reader sees end of output once the process is gone.
  EXPECT_TRUE(all_lines(w).empty());
}

TEST(WorkerProcess, MissingInterpreterLogsAndStartsNothing) {
  LogCapture logs;
  auto r = setup_worker_process("/nonexistent/python3");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto lines = logs.matching("failed to spawn worker: No such file or directory");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ERROR _quorvel::worker_session"));
}

TEST(WorkerProcess, AStarterThatNamesNoWorkersIsGivenUpAfterItsPatience) {
  // It keeps its output open and says nothing: the run starts its workers one by one.
  FakeInterpreter silent("exec sleep 30", FakeInterpreter::Kind::Shell);
  auto start = std::chrono::steady_clock::now();
  auto forked = setup_forked_workers(silent.path(), 2, nullptr, 1);
  ASSERT_TRUE(forked.ok());
  EXPECT_TRUE(forked->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ReadWorkerLines, BoundedQueueBlocksReaderUntilReceiverDropped) {
  auto pipe = process::make_pipe();
  ASSERT_TRUE(pipe.ok());
  std::string lines;
  for (std::size_t i = 0; i <= kLineQueueBound; ++i) lines += "line\n";
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), ::write(pipe->write.get(), lines.data(), lines.size()));

  auto [tx, rx] = channel::bounded<std::string>(kLineQueueBound);
  auto reader = std::async(std::launch::async, relay_worker_lines, std::move(pipe->read), std::move(tx),
                           std::shared_ptr<AwaitedResults>{});
  // The write end stays open, so a reader that had queued every line would now wait in a
  // read that dropping the receiver cannot end: only a reader blocked on the full queue
  // finishes below.
  EXPECT_EQ(std::future_status::timeout, reader.wait_for(50ms));
  rx.reset();
  EXPECT_EQ(std::future_status::ready, reader.wait_for(20s));
  pipe->write.reset();  // lets even a faulty reader end, so the test cannot hang
}

struct RelayCase {
  const char* name;
  /// Results the worker thread awaits when the lines arrive.
  std::size_t awaited;
  std::vector<std::string> lines;
  /// Results still awaited once every line was handed on.
  std::size_t left;
};

// What the reader holds back must come out, in order, without the output ending: when no more
// results are coming, when a line that is no passed result follows, and when the results it
// waits for never arrive.
TEST(RelayWorkerLines, HeldPassesComeOutInOrderWithoutTheOutputEnding) {
  const std::string pass1 = R"({"outcome":"passed","node_id":"t.py::a"})"
                            "\n";
  const std::string pass2 = R"({"outcome":"passed","node_id":"t.py::b"})"
                            "\n";
  const std::string fail = R"({"outcome":"failed","node_id":"t.py::c"})"
                           "\n";
  const std::string diag = R"({"type":"diagnostic","severity":"warning"})"
                           "\n";
  const std::vector<RelayCase> cases = {
      {"all results in", 2, {pass1, pass2}, 0},
      {"failure after passes", 3, {pass1, pass2, fail}, 0},
      {"diagnostic after a pass", 2, {pass1, diag, pass2}, 0},
      {"results that never come", 5, {pass1, pass2}, 3},
      {"more results than awaited", 1, {pass1, pass2, fail}, 0},
      {"nothing awaited", 0, {pass1, diag}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = process::make_pipe();
    ASSERT_TRUE(pipe.ok());
    auto awaited = std::make_shared<AwaitedResults>();
    awaited->count = c.awaited;
    auto [tx, rx] = channel::bounded<std::string>(kLineQueueBound);
    std::thread reader(relay_worker_lines, std::move(pipe->read), std::move(tx), awaited);
    std::string bytes;
    for (const auto& line : c.lines) bytes += line;
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(pipe->write.get(), bytes.data(), bytes.size()));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      auto line = rx.receive_for(20s);  // the write end stays open
      if (!line) break;
      got.push_back(std::move(*line));
    }
    EXPECT_EQ(c.lines, got);
    EXPECT_EQ(c.left, awaited->count.load());
    pipe->write.reset();
    EXPECT_EQ(channel::RecvError::Disconnected, rx.receive_for(20s).error());
    reader.join();
  }
}

// Lines written one by one while the reader naps between looks, as a worker writes them: all
// come out in order, the failure among them too, and the last without the output ending.
TEST(RelayWorkerLines, LinesWrittenWhileTheReaderNapsComeOutInOrder) {
  auto pipe = process::make_pipe();
  ASSERT_TRUE(pipe.ok());
  auto awaited = std::make_shared<AwaitedResults>();
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    const char* outcome = i == 17 ? "failed" : "passed";
    lines.push_back(fmt::format(R"({{"outcome":"{}","node_id":"t.py::t{}"}})"
                                "\n",
                                outcome, i));
  }
  awaited->count = lines.size();
  auto [tx, rx] = channel::bounded<std::string>(kLineQueueBound);
  std::thread reader(relay_worker_lines, std::move(pipe->read), std::move(tx), awaited);
  for (const auto& line : lines) {
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(pipe->write.get(), line.data(), line.size()));
    std::this_thread::sleep_for(std::chrono::microseconds(70));
  }
  std::vector<std::string> got;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = rx.receive_for(20s);  // the write end stays open
    if (!line) break;
    got.push_back(std::move(*line));
  }
  EXPECT_EQ(lines, got);
  EXPECT_EQ(0u, awaited->count.load());
  pipe->write.reset();
  EXPECT_EQ(channel::RecvError::Disconnected, rx.receive_for(20s).error());
  reader.join();
}

TEST(RelayWorkerLines, PassesHeldAtTheEndOfOutputAreNotLost) {
  auto pipe = process::make_pipe();
  ASSERT_TRUE(pipe.ok());
  auto awaited = std::make_shared<AwaitedResults>();
  awaited->count = 10;
  const std::string pass = R"({"outcome":"passed","node_id":"t.py::a"})"
                           "\n";
  ASSERT_EQ(static_cast<ssize_t>(pass.size()), ::write(pipe->write.get(), pass.data(), pass.size()));
  pipe->write.reset();  // the worker died right after writing it
  auto [tx, rx] = channel::bounded<std::string>(kLineQueueBound);
  std::thread reader(relay_worker_lines, std::move(pipe->read), std::move(tx), awaited);
  auto line = rx.receive_for(20s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(pass, *line);
  EXPECT_EQ(channel::RecvError::Disconnected, rx.receive_for(20s).error());
  reader.join();
}

// ---------------------------------------------------------------------------------------------
// The worker thread

namespace {

// A worker speaking the protocol: it echoes each task line as a diagnostic, runs `before`,
// answers the first `answer` of the n tests (all by default), then runs `after`.
std::string protocol_worker(const std::string& answer = "n", const std::string& after = "",
                            const std::string& before = "") {
  return R"(import json, os
def emit(obj):
    out.write((json.dumps(obj) + "\n").encode())
    out.flush()
tasks = 0
while True:
    line = sys.stdin.readline()
    if not line:
        break
    tasks += 1
    task = json.loads(line)
    emit({"type": "diagnostic", "severity": "notice", "context": "task", "message": line.strip(), "file": "", "lineno": 0})
    items = [it for m in task["modules"] for it in m["items"]]
    n = len(items)
)" + before +
         R"(
    for it in items[:)" +
         answer + R"(]:
        emit({"outcome": "passed", "node_id": it["node_id"], "duration_ms": 1, "protocol_version": 12})
)" + after +
         R"(
emit({"type": "diagnostic", "severity": "notice", "context": "eof", "message": "tasks=%d" % tasks, "file": "", "lineno": 0})
)";
}

struct Phase {
  parallel_context::MessageReceiver messages;
  std::shared_ptr<parallel_context::WorkQueue> scheduler = std::make_shared<parallel_context::WorkQueue>();
  std::shared_ptr<parallel_context::InFlightSet> in_flight = std::make_shared<parallel_context::InFlightSet>();
  WorkerParams params;

  explicit Phase(std::vector<types::TaskGroup> groups) {
    auto [tx, rx] = channel::unbounded<parallel_context::WorkerMessage>();
    messages = std::move(rx);
    for (auto& g : groups) scheduler->queue.push_back(std::move(g));
    params.sender = std::move(tx);
    params.queue = scheduler;
    params.stop = std::make_shared<std::atomic<bool>>(false);
    params.conftest_paths = "[]";
    params.fixture_modules = "[]";
    params.plugins = R"({"modules":[],"settings":{}})";
    params.keep_tmp = "cleanup";
    params.rootdir = "/project";
    params.process_lifetime_names = std::make_shared<std::vector<std::string>>();
    params.in_flight = in_flight;
    params.drain = parallel::drain::worker_output_drain();
  }

  // Runs one worker thread on `fake` to its end; fails instead of hanging.
  void run(const FakeInterpreter& fake) {
    auto done = std::async(std::launch::async, spawn_worker, types::SharedText(fake.path()), std::move(params));
    ASSERT_EQ(std::future_status::ready, done.wait_for(30s));
    EXPECT_TRUE(done.get().ok());
  }

  // Results as "node_id: error text" ("passed" for a pass), and diagnostics as "context: message".
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto m = messages.try_receive()) {
      if (auto* r = std::get_if<parallel_context::WorkerMessage::Result>(&m->v)) {
        auto* diag = r->outcome.diagnostic();
        out.push_back(std::string(r->node_id.view()) + ": " + (diag ? diag->message : "passed"));
      } else {
        auto& d = std::get<parallel_context::WorkerMessage::Diagnostic>(m->v).entry;
        out.push_back(std::string(d.source.view()) + ": " + d.message);
      }
    }
    return out;
  }
};

}  // namespace

TEST(WorkerThread, WatchdogSaturates) {
  constexpr auto max = UINT64_MAX;
  EXPECT_EQ(600u, watchdog_secs(std::nullopt));
  EXPECT_EQ(35u, watchdog_secs(5));
  EXPECT_EQ(max, watchdog_secs(max));
  EXPECT_EQ(max, watchdog_secs(max - 29));
  EXPECT_EQ(max - 1, watchdog_secs(max - 31));
  // The no-limit value replaces 600 s only when there is no time limit.
  EXPECT_EQ(2u, watchdog_secs(std::nullopt, 2));
  EXPECT_EQ(35u, watchdog_secs(5, 2));
  EXPECT_EQ(std::chrono::steady_clock::time_point::max(), deadline_after_secs(max));
}

TEST(WorkerThread, NoLimitWatchdogFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 600},
                                         {"", 600},
                                         {"2", 2},
                                         {"0", 600},
                                         {"-3", 600},
                                         {"1.5", 600},
                                         {"99999999999999999999999", UINT64_MAX}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv(kWatchdogEnvVar, c.value, 1);
    else ::unsetenv(kWatchdogEnvVar);
    EXPECT_EQ(c.secs, no_limit_watchdog_secs());
  }
  ::unsetenv(kWatchdogEnvVar);
}

TEST(WorkerThread, RunsGroupsUntilTheQueueIsEmpty) {
  Phase phase({group("a.py", {"t1", "t2"}), group("b.py", {"t3"})});
  phase.params.timeout_secs = 5;
  phase.params.show_locals = true;
  FakeInterpreter fake(protocol_worker());
  phase.run(fake);

  auto got = phase.received();
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ(
      got[0],
      R"(task: {"protocol_version":12,"modules":[{"module_path":"a.py","items":[{"fn_name":"t1","param_id":null,)"
      R"("node_id":"a.py::t1","markers":[]},{"fn_name":"t2","param_id":null,"node_id":"a.py::t2","markers":[]}]}],)"
      R"("conftest_paths":[],"fixture_modules":[],"plugins":{"modules":[],"settings":{}},"timeout_secs":5,)"
      R"("keep_tmp":"cleanup","rootdir":"/project","show_locals":true})");
  EXPECT_EQ((std::vector<std::string>{"a.py::t1: passed", "a.py::t2: passed"}),
            std::vector<std::string>(got.begin() + 1, got.begin() + 3));
  EXPECT_EQ("b.py::t3: passed", got[4]);
  EXPECT_EQ("eof: tasks=2", got[5]);           // input closed after the last group, output read to its end
  EXPECT_EQ(3u, phase.in_flight->ids.size());  // only the driver removes answered tests
  EXPECT_TRUE(phase.scheduler->queue.empty());
}

TEST(WorkerThread, StopFlagOrEmptyQueueSendsNoTask) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop flag" : "empty queue");
    Phase phase({});
    if (stop) {
      phase.scheduler->queue.push_back(group("a.py", {"t1"}));
      phase.params.stop->store(true);
    }
    FakeInterpreter fake(protocol_worker());
    phase.run(fake);
    EXPECT_EQ((std::vector<std::string>{"eof: tasks=0"}), phase.received());
    EXPECT_EQ(stop ? 1u : 0u, phase.scheduler->queue.size());
  }
}

TEST(WorkerThread, WorkerThatDiesMidGroupLeavesTheRestQueued) {
  Phase phase({group("a.py", {"t1", "t2", "t3"}), group("b.py", {"t4"})});
  phase.params.process_lifetime_names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"db"});
  FakeInterpreter fake(protocol_worker("1", "    os._exit(0)"));
  phase.run(fake);

  auto got = phase.received();
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ("a.py::t1: passed", got[1]);
  EXPECT_EQ(0u, got[2].rfind("process-lifetime teardown: worker 0 was lost before it finished", 0));
  EXPECT_EQ("a.py::t2: Worker subprocess exited unexpectedly", got[3]);
  EXPECT_EQ("a.py::t3: Worker subprocess exited unexpectedly", got[4]);
  EXPECT_EQ(1u, phase.scheduler->queue.size());  // left for the other workers
}

TEST(WorkerThread, TaskThatCannotBeSentCrashesItsGroup) {
  LogCapture logs;
  Phase phase({group("a.py", {"t1"}), group("b.py", {"t2", "t3"}), group("c.py", {"t4"})});
  // The worker stops reading its input before it answers the first task, so the second
  // cannot be written.
  FakeInterpreter fake(protocol_worker("n", "    break", "    os.close(0)"));
  phase.run(fake);

  auto got = phase.received();
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ("a.py::t1: passed", got[1]);
  EXPECT_EQ("b.py::t2: Worker subprocess exited unexpectedly", got[2]);
  EXPECT_EQ("b.py::t3: Worker subprocess exited unexpectedly", got[3]);
  EXPECT_EQ("eof: tasks=1", got[4]);  // the remaining output is still read
  EXPECT_EQ(1u, logs.matching("failed to send task to worker — emitting error for all group items module=b.py "
                              "error=Broken pipe")
                    .size());
  EXPECT_EQ(1u, phase.scheduler->queue.size());
  EXPECT_EQ(1u, phase.in_flight->ids.size());  // the unsent group never entered the set
}

TEST(WorkerThread, SpeaksTheProtocolOfTheRealWorkerModule) {
  const std::string root = std::string(QUORVEL_SOURCE_DIR);
  const std::string python = root + "/.venv/bin/python";
  const std::string sample = root + "/tests/py/projects/worker_sample";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no interpreter with the package installed";
  // The worker imports test modules relative to its working directory, which it inherits.
  FakeInterpreter in_sample("cd '" + sample + "' && exec '" + python + "' \"$@\"", FakeInterpreter::Kind::Shell);

  Phase phase({group("test_basic.py", {"test_pass", "test_fail_compare", "test_error"}),
               group("test_broken_import.py", {"test_never_collected"})});
  phase.params.rootdir = sample;
  phase.params.conftest_paths = R"(["conftest.py"])";
  // The worker inherits standard error; what a test prints ends up there, not in the protocol.
  testing::internal::CaptureStderr();
  auto done =
      std::async(std::launch::async, spawn_worker, types::SharedText(in_sample.path()), std::move(phase.params));
  const auto status = done.wait_for(60s);
  const std::string worker_stderr = testing::internal::GetCapturedStderr();
  ASSERT_EQ(std::future_status::ready, status);
  ASSERT_TRUE(done.get().ok());
  EXPECT_NE(std::string::npos, worker_stderr.find("noise on stdout\n")) << worker_stderr;

  std::vector<std::string> outcomes;
  while (auto m = phase.messages.try_receive())
    if (auto* r = std::get_if<parallel_context::WorkerMessage::Result>(&m->v))
      outcomes.push_back(std::string(r->node_id.view()) + " " +
                         std::string(types::outcome_kind_name(r->outcome.kind())));
  EXPECT_EQ((std::vector<std::string>{"test_basic.py::test_pass passed", "test_basic.py::test_fail_compare failed",
                                      "test_basic.py::test_error error",
                                      "test_broken_import.py::test_never_collected error"}),
            outcomes);
}
