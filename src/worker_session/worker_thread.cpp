#include "worker_session/worker_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "worker_session/watchdog.h"

namespace quorvel::worker_session {
namespace {

// The task writer's view of the session's input, which may already be closed.
class SessionWriter final : public worker_result::TaskWriter {
 public:
  explicit SessionWriter(std::optional<process::BufferedWriter>& stdin) : stdin_(stdin) {}
  bool is_closed() const override { return !stdin_; }
  Result<Ok> write(std::string_view bytes) override { return stdin_->write(bytes); }
  Result<Ok> flush() override { return stdin_->flush(); }

 private:
  std::optional<process::BufferedWriter>& stdin_;
};

}  // namespace

worker_result::WorkerTask build_task(const types::TaskGroup& group, const WorkerParams& params) {
  worker_result::WorkerTask task;
  task.modules.reserve(group.modules.size());
  for (const auto& module : group.modules) {
    worker_result::WorkerTaskModule m;
    m.module_path = module.path.native();
    if (params.served && !(params.imported && params.imported->contains(module.path.native()))) {
      if (auto served = params.served->find(module.path.native()); served != params.served->end())
        m.served = &served->second;
    }
    m.items.reserve(module.items.size());
    for (const auto& item : module.items) m.items.push_back(worker_result::WorkerTaskItem::from(*item));
    task.modules.push_back(std::move(m));
  }
  task.conftest_paths = params.conftest_paths;
  task.fixture_modules = params.fixture_modules;
  task.plugins = params.plugins;
  task.timeout_secs = params.timeout_secs;
  task.keep_tmp = params.keep_tmp.view();
  task.rootdir = params.rootdir.view();
  if (params.show_locals) task.show_locals = true;
  if (params.show_internals) task.show_internals = true;
  if (params.exact_roads) task.exact_roads = true;
  task.maxfail = params.maxfail;
  return task;
}

namespace {

// Reaps a worker that has ended (or was killed); off the live list first, see run_worker_loop.
void let_go(process::Child& child, const WorkerParams& params) {
  if (params.live) {
    // Off the list only once it has exited and before it is reaped, so the driver's kill
    // can never reach a process that took over its pid. A forked worker's starter reaps it
    // only after this handle has gone.
    if (child.adopted()) (void)child.wait();
    else (void)parallel_context::wait_exited_unreaped(child.id());
    params.live->remove(params.worker_id);
  }
  (void)child.wait();
}

// A worker the run killed as it stopped (the grace ran out, or a second Ctrl+C came) took the
// processes its tests started with it: the user learns whose they were.
void warn_killed(const WorkerParams& params, std::string_view test) {
  std::string message =
      test.empty() ? fmt::format("worker {} did not end when the run stopped it and was killed, with the processes "
                                 "its tests started, before it ran a test",
                                 params.worker_id)
                   : fmt::format("worker {} did not end when the run stopped it and was killed, with the processes "
                                 "its tests started; it ran {}",
                                 params.worker_id, test);
  (void)params.sender.send(parallel_context::WorkerMessage{parallel_context::WorkerMessage::Diagnostic{
      types::DiagnosticEntry::from_wire("warning", "worker stop", std::move(message), "", 0)}});
}

// The group's tests that are in `again`, in the group's module groups.
types::TaskGroup only(const types::TaskGroup& group, const std::vector<types::TestItemPtr>& again) {
  types::TaskGroup rest;
  rest.package = group.package;
  for (const auto& module : group.modules) {
    types::ModuleGroup kept{module.path, {}};
    for (const auto& item : module.items)
      if (std::find(again.begin(), again.end(), item) != again.end()) kept.items.push_back(item);
    if (!kept.items.empty()) rest.modules.push_back(std::move(kept));
  }
  return rest;
}

// The tests the run selects of a replaced file, as one group of their own, once the driver has
// chosen them; none when the run stopped or it selects none of them.
std::optional<types::TaskGroup> selected_group(parallel_context::SelectedReceiver& receiver,
                                               const WorkerParams& params) {
  auto selected = receiver.receive_interruptible([&] { return params.stop && params.stop->load(); });
  if (!selected || selected->empty()) return std::nullopt;
  types::ModuleGroup module{std::filesystem::path(std::string(selected->front()->module_path())), std::move(*selected)};
  return types::TaskGroup::single(std::move(module));
}

// The next replaced file's selected tests; none when no file is waiting.
std::optional<types::TaskGroup> next_of_replaced(std::vector<parallel_context::SelectedReceiver>& replaced,
                                                 const WorkerParams& params) {
  while (!replaced.empty()) {
    parallel_context::SelectedReceiver receiver = std::move(replaced.front());
    replaced.erase(replaced.begin());
    if (auto group = selected_group(receiver, params)) return group;
  }
  return std::nullopt;
}

// What a lost worker leaves to run, in the order a worker that had run it all would have met it:
// the selected tests of the files it announced before it was lost, the group's tests it never
// ran (its pipes were closed), then the selected tests of the files still waiting, which it would
// have reached only after the test it was lost in. These get the outcome the tests after that one
// got, when they do not run again either.
std::vector<types::TaskGroup> left_by_lost_worker(const types::TaskGroup& group,
                                                  worker_session::OutputDrain::GroupEnd& end,
                                                  std::vector<parallel_context::SelectedReceiver>& waiting,
                                                  const WorkerParams& params) {
  std::vector<types::TaskGroup> left;
  for (auto& receiver : end.replaced)
    if (auto selected = selected_group(receiver, params)) left.push_back(std::move(*selected));
  if (!end.again.empty()) left.push_back(only(group, end.again));
  for (auto& receiver : waiting) {
    auto selected = selected_group(receiver, params);
    if (!selected) continue;
    if (!end.unreached) {
      left.push_back(std::move(*selected));
      continue;
    }
    for (const auto& test : selected->items())
      (void)params.sender.send(parallel_context::WorkerMessage{parallel_context::WorkerMessage::Result{
          end.unreached->outcome, test->node_id, end.unreached->duration, params.worker_id, false}});
  }
  waiting.clear();
  return left;
}

// Whether the run stops, now or within a moment.
bool stopping_soon(const WorkerParams& params) {
  if (!params.stop) return false;
  // Long enough for the run's thread to take the outcome it was handed; only a send that
  // failed waits for it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!params.stop->load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

void run_worker_loop(WorkerProcess process, WorkerParams params) {
  const std::uint64_t watchdog = watchdog_secs(params.timeout_secs, no_limit_watchdog_secs());
  std::shared_ptr<AwaitedResults> awaited = std::move(process.awaited);
  WorkerSession session{std::move(process.lines), std::move(process.stdin), watchdog};
  process::Child child = std::move(process.child);
  // The input is listed with the child, for a stop to end it: see LiveWorkers::interrupt_all.
  auto list = [&] {
    if (params.live)
      params.live->add(params.worker_id, child.id(), session.stdin ? session.stdin->fd() : process::NamedFd());
  };
  auto close_input = [&] {
    if (params.live) params.live->forget_input(params.worker_id);
    session.stdin.reset();
  };
  list();
  static const std::vector<std::string> kNoNames;
  const auto& lifetime_names = params.process_lifetime_names ? *params.process_lifetime_names : kNoNames;

  bool graceful = true;
  // The test this worker was in, or ran last: what the run names should it kill the worker.
  std::string last_test;
  // Where the tests come that the run selects of the files whose import this worker found to hold
  // other tests than were served: it runs them before it takes another group.
  std::vector<parallel_context::SelectedReceiver> replaced;
  // Whether this worker was sent a task yet, and whether it was started because the one before
  // it could not be sent its first.
  bool sent_any = false;
  bool fresh_after_failed_send = false;
  auto replace_worker = [&] {
    close_input();
    session.lines.reset();
    let_go(child, params);
    auto fresh = setup_worker_process(params.python.view());
    if (!fresh || !fresh->has_value()) return false;  // the other workers, or the phase's end, settle them
    awaited = std::move((*fresh)->awaited);
    session = WorkerSession{std::move((*fresh)->lines), std::move((*fresh)->stdin), watchdog};
    child = std::move((*fresh)->child);
    list();
    return true;
  };
  auto put_first = [&](std::vector<types::TaskGroup> groups) {
    std::lock_guard lock(params.queue->mu);
    params.queue->queue.insert(params.queue->queue.begin(), std::make_move_iterator(groups.begin()),
                               std::make_move_iterator(groups.end()));
  };
  for (;;) {
    if (params.stop && params.stop->load()) break;
    std::optional<types::TaskGroup> group = next_of_replaced(replaced, params);
    if (!group) group = params.queue->pop_front();
    if (!group) break;
    std::vector<types::TestItemPtr> tests = group->items();
    std::string first_module = group->modules.empty() ? std::string() : group->modules.front().path.string();

    // Every result of the previous group has been handed on by now.
    if (awaited) awaited->count.store(tests.size(), std::memory_order_relaxed);
    SessionWriter writer(session.stdin);
    auto task = build_task(*group, params);
    // A process imports every file it may run before its first test, as a serial run collects
    // them all first: a file imported after other tests ran there would see what they left.
    if (!sent_any) task.import_first = params.import_first;
    auto sent = worker_result::write_task_line(task, writer);
    // The run stopped (failure limit, Ctrl+C) after this group was taken: its interrupt may have
    // ended the worker before the task reached it; or the worker stopped itself at the failure
    // limit after its last group, and the run, handed that failing outcome a moment ago, is
    // about to stop. Nothing of the group is reported after a stop, and a worker the stop ended
    // is no fault to tell of.
    if (!sent && stopping_soon(params)) break;
    if (!sent && !sent_any && !fresh_after_failed_send) {
      // A worker that never had a task, whose pipe was closed under it (by a test in this process
      // that closed descriptors it did not open, say): it ran nothing and holds nothing, and a
      // fresh worker takes the group. One that ran tasks keeps its end of run (its teardowns, the
      // coverage it writes).
      QLOG(Warn, kLogTarget, "failed to send task to worker — starting a fresh one",
           {log::field("module", first_module), log::field("error", sent.error().message)});
      std::vector<types::TaskGroup> again;
      again.push_back(std::move(*group));
      put_first(std::move(again));
      // Its input may never reach end of file: it ran nothing, and is stopped.
      (void)child.kill();
      if (!replace_worker()) return;
      sent_any = false;
      fresh_after_failed_send = true;
      continue;
    }
    fresh_after_failed_send = false;
    sent_any = sent_any || sent.ok();
    if (!sent) {
      QLOG(Warn, kLogTarget, "failed to send task to worker — emitting error for all group items",
           {log::field("module", first_module), log::field("error", sent.error().message)});
      for (const auto& test : tests)
        (void)params.sender.send(parallel_context::WorkerMessage{parallel_context::WorkerMessage::Result{
            types::TestOutcome::crashed_sentinel(), test->node_id, 0.0, params.worker_id, false}});
      break;
    }
    if (params.in_flight) {
      std::lock_guard lock(params.in_flight->mu);
      for (const auto& test : tests) params.in_flight->ids.insert(test->node_id.text());
    }

    auto end = params.drain->drain_group(session.lines, tests, first_module, lifetime_names, params.worker_id, child,
                                         params.sender, watchdog);
    last_test = end.running.empty() ? std::string(tests.back()->node_id.view()) : end.running;
    std::vector<types::TaskGroup> left;
    if (end.lost) left = left_by_lost_worker(*group, end, replaced, params);
    if (!left.empty()) {
      // The worker was lost with tests unrun: they go first to whichever worker pulls next,
      // this thread on a fresh worker among them.
      put_first(std::move(left));
      if (!replace_worker()) return;
      sent_any = false;
      continue;
    }
    if (!end.go_on) {
      graceful = false;
      break;
    }
    for (auto& r : end.replaced) replaced.push_back(std::move(r));
  }

  if (graceful) {
    close_input();  // flushes what is left; the worker reads end of input
    // A process a test left running may hold the worker's output open after the worker ended
    // (forked through the C library, which runs none of the hooks that let go of it): the tail
    // ends with the worker's own output.
    // Not reaped here: until let_go takes it off the live list, its pid must name it.
    auto ended = [&child, &awaited] { return child.has_ended() && awaited && awaited->all_handed_on(); };
    if (!params.drain->drain_tail(session.lines, watchdog, params.sender, params.worker_id, ended)) {
      // Its output was abandoned, so nothing tells us it will ever exit: the wait below
      // would hold this thread, and the phase that joins it, for good.
      (void)child.kill();
    }
  }
  close_input();
  session.lines.reset();  // releases a reader blocked on the full queue
  let_go(child, params);
  if (params.live && params.live->killed(params.worker_id)) warn_killed(params, last_test);
}

Result<Ok> spawn_worker(types::SharedText python, WorkerParams params) {
  auto started = setup_worker_process(python.view());
  if (!started) return fail(std::move(started).error());
  if (!started->has_value()) return Ok{};
  run_worker_loop(std::move(**started), std::move(params));
  return Ok{};
}

}  // namespace quorvel::worker_session
