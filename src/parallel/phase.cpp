#include "parallel/phase.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "channel/channel.h"
#include "log/log.h"
#include "parallel/drain.h"
#include "parallel/live_workers.h"
#include "parallel/records.h"
#include "parallel_context/parallel_context.h"
#include "worker_session/worker_thread.h"

namespace quorvel::parallel {
namespace {

constexpr std::string_view kLogTarget = "_quorvel::parallel";

// Each worker thread holds one sending end until it ends; nothing is ever sent. The driver
// waits for the channel to disconnect, in slices, instead of blocking in a join.
using DoneSender = channel::Sender<char>;
using DoneReceiver = channel::Receiver<char>;

// Waits until every worker thread has ended. Ctrl+C meanwhile kills the workers, which ends
// their threads at once, and marks the phase as stopped by the user.
void wait_for_threads(DoneReceiver& done, LiveWorkers& live, const InterruptCheck& interrupted,
                      PhaseResult& result) {
  auto asked = [&] { return interrupted && interrupted(); };
  for (;;) {
    auto r = done.receive_interruptible(asked);
    if (r) continue;
    if (r.error() != channel::RecvError::Interrupted) return;
    result.interrupted = true;
    result.interrupted_by_user = true;
    live.abort_all();
  }
}

}  // namespace

PhaseSettings PhaseSettings::from(const config::Config& config) {
  PhaseSettings s;
  s.timeout_secs = config.timeout;
  s.maxfail = config.maxfail;
  s.show_locals = config.show_locals;
  s.show_internals = config.show_internals;
  s.keep_tmp = std::string(config::enum_word(config.keep_tmp));
  s.rootdir = config.rootdir.string();
  return s;
}

Result<PhaseResult> run_phase_parallel(std::vector<scheduler::TaskGroup> groups, const PhaseSettings& settings,
                                       std::size_t workers, const WorkerPayloads& payloads,
                                       std::vector<std::string> process_lifetime_names, std::string_view python,
                                       reporter::Reporter& reporter, pool::Pool pool,
                                       const InterruptCheck& interrupted) {
  const std::size_t threads = std::min(std::max<std::size_t>(workers, 1), std::max<std::size_t>(groups.size(), 1));

  std::size_t total = 0;
  drain::TestsById tests;
  for (const auto& group : groups)
    for (const auto& module : group.modules)
      for (const auto& item : module.items) {
        ++total;
        // The key views the text of the test it maps to, so a later test with the same
        // node id replaces key and value together.
        tests.erase(item->node_id.view());
        tests.emplace(item->node_id.view(), item);
      }

  auto in_flight = std::make_shared<parallel_context::InFlightSet>();
  auto scheduler = std::make_shared<Scheduler>();
  for (auto& group : groups) scheduler->queue.push_back(std::move(group));
  groups.clear();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto live = std::make_shared<LiveWorkers>();
  auto [sender, receiver] = channel::unbounded<WorkerMessage>();
  auto [done_sender, done] = channel::unbounded<char>();
  const types::SharedText keep_tmp(settings.keep_tmp);
  const types::SharedText rootdir(settings.rootdir);
  const types::SharedText interpreter(python);
  auto lifetime_names = std::make_shared<const std::vector<std::string>>(std::move(process_lifetime_names));

  std::vector<std::thread> handles;
  handles.reserve(threads);
  for (std::size_t id = 0; id < threads; ++id) {
    worker_session::WorkerParams params;
    params.timeout_secs = settings.timeout_secs;
    params.sender = sender;
    params.scheduler = scheduler;
    params.stop = stop;
    params.conftest_paths = payloads.conftest_paths;
    params.fixture_modules = payloads.fixture_modules;
    params.plugins = payloads.plugins;
    params.keep_tmp = keep_tmp;
    params.rootdir = rootdir;
    params.process_lifetime_names = lifetime_names;
    params.in_flight = in_flight;
    params.live = live;
    params.worker_id = id;
    params.show_locals = settings.show_locals;
    params.show_internals = settings.show_internals;

    // Held here as well as by the thread, so that a thread that cannot be started leaves
    // its process with us to kill and reap.
    auto process = std::make_shared<std::optional<worker_session::WorkerProcess>>();
    if (!pool.empty()) {
      *process = std::move(pool.back());
      pool.pop_back();
    }
    try {
      auto body = [params = std::move(params), process, interpreter, alive = DoneSender(done_sender)]() mutable {
        if (process->has_value()) {
          worker_session::WorkerProcess taken = std::move(**process);
          process->reset();
          worker_session::spawn_worker_with_process(std::move(taken), std::move(params));
          return;
        }
        auto ran = worker_session::spawn_worker(interpreter, std::move(params));
        if (!ran)
          QLOG(Error, kLogTarget, "worker thread ended in an internal error", {log::field("error", ran.error().message)});
      };
      handles.emplace_back(std::move(body));
    } catch (const std::system_error&) {
      if (process->has_value()) {
        pool::Pool orphan;
        orphan.push_back(std::move(**process));
        pool::kill_pool(orphan);
      }
      pool::kill_pool(pool);
      while (scheduler->pop_front()) {
      }
      stop->store(true);
      receiver.reset();
      sender.reset();
      done_sender.reset();
      live->abort_all();
      PhaseResult ignored;
      wait_for_threads(done, *live, InterruptCheck(), ignored);
      for (auto& h : handles) h.join();
      return fail(std::string("failed to spawn thread"));
    }
  }
  pool::kill_pool(pool);
  sender.reset();
  done_sender.reset();

  PhaseResult result;
  result.timings.reserve(total);
  std::uint64_t failures = 0;
  // Reports one message of a worker thread; true when it was a failing result.
  auto report = [&](WorkerMessage& message) {
    if (auto* diagnostic = std::get_if<WorkerMessage::Diagnostic>(&message.v)) {
      std::vector<reporter::DiagnosticEntry> one;
      one.push_back(std::move(diagnostic->entry));
      reporter.record_diagnostics(std::move(one));
      return false;
    }
    auto& r = std::get<WorkerMessage::Result>(message.v);
    {
      std::lock_guard lock(in_flight->mu);
      in_flight->ids.erase(r.node_id.text());
    }
    parallel_context::ParallelContext context{in_flight, static_cast<unsigned>(r.worker_id + 1)};
    auto outcome = drain::handle_worker_result(
        types::ResolvedOutcome{std::move(r.node_id), std::move(r.outcome), r.duration}, tests, reporter,
        result.timings, &context);
    return outcome && outcome->is_failing();
  };
  auto asked = [&] { return interrupted && interrupted(); };
  for (;;) {
    auto message = receiver.receive_interruptible(asked);
    // Asked for every message too: Ctrl+C at a terminal reaches the workers as well, and the
    // errors of their dying groups must not be reported as outcomes of the tests.
    if ((!message && message.error() == channel::RecvError::Interrupted) || (message && asked())) {
      result.interrupted = true;
      result.interrupted_by_user = true;
      break;
    }
    if (!message) break;
    if (report(*message)) ++failures;
    if (settings.maxfail != 0 && failures >= settings.maxfail) {
      result.interrupted = true;
      break;
    }
  }

  if (result.interrupted && !result.interrupted_by_user) {
    // The failure limit stops the phase as a serial run stops: no further group starts, and
    // the tests that had not completed get no outcome at all. The results already received
    // are of tests that completed before the stop, so they are reported.
    stop->store(true);
    while (scheduler->pop_front()) {
    }
    std::vector<WorkerMessage> arrived;
    for (auto message = receiver.try_receive(); message; message = receiver.try_receive())
      arrived.push_back(std::move(*message));
    receiver.reset();  // taken before reporting, which may be slow, so no later result slips in
    for (auto& message : arrived) (void)report(message);
  }
  receiver.reset();  // from here on, whatever a worker thread sends is dropped

  if (result.interrupted_by_user) {
    // Ctrl+C: the tests still queued never ran, so they are not reported, and the workers
    // are ended now rather than after their current groups.
    stop->store(true);
    live->abort_all();
    while (scheduler->pop_front()) {
    }
  } else {
    // Groups no worker took because none could start: each of their tests still gets its
    // one outcome.
    while (auto group = scheduler->pop_front()) {
      for (const auto& item : group->items()) {
        (void)drain::handle_worker_result(
            types::ResolvedOutcome{item->node_id, types::TestOutcome::crashed_sentinel(), 0.0}, tests, reporter,
            result.timings, nullptr);
      }
    }
  }
  stop->store(true);

  wait_for_threads(done, *live, interrupted, result);
  for (auto& h : handles) h.join();
  return result;
}

}  // namespace quorvel::parallel
