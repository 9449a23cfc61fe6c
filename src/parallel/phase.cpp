#include "parallel/phase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/leftovers.h"
#include "channel/channel.h"
#include "log/log.h"
#include "parallel/drain.h"
#include "parallel_context/live_workers.h"
#include "parallel_context/parallel_context.h"
#include "parallel_context/phase_records.h"
#include "types/item.h"
#include "util/exact_roads.h"
#include "worker_protocol.h"
#include "worker_session/watchdog.h"
#include "worker_session/worker_thread.h"

namespace quorvel::parallel {

using parallel_context::LiveWorkers;
using parallel_context::WorkerMessage;
using parallel_context::WorkQueue;

namespace {

constexpr std::string_view kLogTarget = "_quorvel::parallel";

// Each worker thread holds one sending end until it ends; nothing is ever sent. The driver
// waits for the channel to disconnect, in slices, instead of blocking in a join.
using DoneSender = channel::Sender<char>;
using DoneReceiver = channel::Receiver<char>;

// How long workers that the run stopped may take to tear their fixtures down and end before
// they are killed: a test that ignores the interruption must not hold the run.
constexpr auto kStopGrace = std::chrono::seconds(worker_protocol::kStopGraceSecs);

// Waits until every worker thread has ended. Ctrl+C meanwhile kills the workers, which ends
// their threads at once, and marks the phase as stopped by the user; so does `kill_at`
// passing, without the mark and sparing `spared`, the worker that stops by itself.
void wait_for_threads(DoneReceiver& done, LiveWorkers& live, const InterruptCheck& interrupted, PhaseResult& result,
                      std::optional<std::chrono::steady_clock::time_point> kill_at = std::nullopt,
                      std::optional<std::size_t> spared = std::nullopt) {
  bool overdue = false;
  auto asked = [&] {
    if (interrupted && interrupted()) return true;
    overdue = kill_at && std::chrono::steady_clock::now() >= *kill_at;
    return overdue;
  };
  for (;;) {
    auto r = done.receive_interruptible(asked);
    if (r) continue;
    if (r.error() != channel::RecvError::Interrupted) return;
    if (overdue) {
      QLOG(Warn, kLogTarget, "stopped workers did not end within the grace; killing them");
      kill_at.reset();
      live.abort_all(spared);
      continue;
    }
    result.stopped = true;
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
  s.exact_roads = util::exact_roads();
  s.keep_tmp = std::string(config::enum_word(config.keep_tmp));
  s.rootdir = config.rootdir.string();
  return s;
}

namespace {

// One phase as the driver sees it: the state it shares with the worker threads, the tests
// it reports on, and what it has reported so far.
class PhaseDriver {
 public:
  PhaseDriver(PhaseRequest& request, reporter::Reporter& reporter)
      : PhaseDriver(request, reporter, channel::unbounded<WorkerMessage>(), channel::unbounded<char>()) {}

  // Starts one worker thread per process wanted, each on a process taken from the pool or,
  // once the pool is empty, started from the interpreter; kills what the pool has left.
  // False when a thread cannot be started: the threads and processes already started are
  // ended first.
  bool start_workers(std::size_t threads) {
    const types::SharedText keep_tmp(request_.settings.keep_tmp);
    const types::SharedText rootdir(request_.settings.rootdir);
    const types::SharedText interpreter(request_.python);
    auto lifetime_names = std::make_shared<const std::vector<std::string>>(std::move(request_.process_lifetime_names));
    pool::Pool& pool = request_.pool;

    handles_.reserve(threads);
    for (std::size_t id = 0; id < threads; ++id) {
      worker_session::WorkerParams params;
      params.timeout_secs = request_.settings.timeout_secs;
      params.sender = sender_;
      params.queue = queue_;
      params.stop = stop_;
      params.conftest_paths = request_.payloads.conftest_paths;
      params.fixture_modules = request_.payloads.fixture_modules;
      params.plugins = request_.payloads.plugins;
      params.keep_tmp = keep_tmp;
      params.rootdir = rootdir;
      params.process_lifetime_names = lifetime_names;
      params.in_flight = in_flight_;
      params.live = live_;
      params.drain = drain::worker_output_drain();
      params.worker_id = id;
      params.python = interpreter;
      params.show_locals = request_.settings.show_locals;
      params.show_internals = request_.settings.show_internals;
      params.exact_roads = request_.settings.exact_roads;
      params.maxfail = request_.settings.maxfail;
      params.served = request_.served;
      params.imported = imported_;
      params.import_first = request_.import_first;

      // Held here as well as by the thread, so that a thread that cannot be started leaves
      // its process with us to kill and reap.
      auto process = std::make_shared<std::optional<worker_session::WorkerProcess>>();
      if (!pool.empty()) {
        *process = std::move(pool.back());
        pool.pop_back();
      }
      try {
        auto body = [params = std::move(params), process, interpreter, alive = DoneSender(done_sender_)]() mutable {
          if (process->has_value()) {
            worker_session::WorkerProcess taken = std::move(**process);
            process->reset();
            worker_session::run_worker_loop(std::move(taken), std::move(params));
            return;
          }
          auto ran = worker_session::spawn_worker(interpreter, std::move(params));
          if (!ran)
            QLOG(Error, kLogTarget, "worker thread ended in an internal error",
                 {log::field("error", ran.error().message)});
        };
        handles_.emplace_back(std::move(body));
      } catch (const std::system_error&) {
        if (process->has_value()) {
          pool::Pool orphan;
          orphan.push_back(std::move(**process));
          worker_session::kill_started(orphan);
        }
        worker_session::kill_started(pool);
        while (queue_->pop_front()) {
        }
        stop_->store(true);
        receiver_.reset();
        sender_.reset();
        done_sender_.reset();
        live_->abort_all();
        PhaseResult ignored;
        wait_for_threads(done_, *live_, InterruptCheck(), ignored);
        for (auto& h : handles_) h.join();
        return false;
      }
    }
    worker_session::kill_started(pool);
    sender_.reset();
    done_sender_.reset();
    return true;
  }

  // Reports the results as they arrive until every worker thread has let go of the channel,
  // the failure limit is reached or Ctrl+C is pressed.
  void receive_results() {
    result_.timings.reserve(total_);
    std::uint64_t failures = 0;
    // Each worker's failing outcomes: a worker counts the ones it sent, and stops by itself
    // before its next test once they reach the limit.
    std::unordered_map<std::size_t, std::uint64_t> own_failures;
    auto asked = [&] { return request_.interrupted && request_.interrupted(); };
    for (;;) {
      auto message = receiver_.receive_interruptible(asked);
      if (!message && message.error() == channel::RecvError::Interrupted) {
        result_.stopped = true;
        result_.interrupted_by_user = true;
        break;
      }
      if (message && asked()) {
        // Taken with what the workers still send as they stop (see report_after_interrupt).
        result_.stopped = true;
        result_.interrupted_by_user = true;
        held_.push_back(std::move(*message));
        break;
      }
      if (!message) break;
      if (std::holds_alternative<WorkerMessage::Interrupted>(message->v)) {
        // A KeyboardInterrupt on a worker stops the run as one in a serial test does, and as
        // Ctrl+C does: the results that come after it are not reported.
        result_.stopped = true;
        result_.interrupted_by_user = true;
        break;
      }
      if (auto* overrun = std::get_if<WorkerMessage::TeardownOverrun>(&message->v)) {
        // Its worker is killed already; the run ends as a serial run ends on it.
        report_overrun(*overrun);
        result_.stopped = true;
        break;
      }
      if (auto* left = std::get_if<WorkerMessage::Leftovers>(&message->v)) {
        note_leftovers(*left);
        continue;
      }
      if (auto* fixtures = std::get_if<WorkerMessage::FixtureTimings>(&message->v)) {
        take_fixture_timings(*fixtures);
        continue;
      }
      if (auto* changed = std::get_if<WorkerMessage::ServedChanged>(&message->v)) {
        if (take_imported(*changed)) continue;
        // The run's checks refuse the import's tests: it stops as a collection error stops it.
        result_.stopped = true;
        break;
      }
      if (auto* read = std::get_if<WorkerMessage::ServedRead>(&message->v)) {
        if (request_.record_reads) request_.record_reads(read->module_path, read->environ);
        continue;
      }
      if (auto* broken = std::get_if<WorkerMessage::ServedBroken>(&message->v)) {
        // A served file that no longer imports stops the run as it would have stopped a run
        // that collected it; the tests still running are stopped as at the failure limit.
        result_.collect_errors.push_back(std::move(broken->error));
        result_.stopped = true;
        break;
      }
      if (std::holds_alternative<WorkerMessage::FailureLimit>(message->v)) {
        // The outcomes that reached it were counted here too, so this only comes first when
        // one of them was not reported; the worker has stopped, and so does the run.
        result_.stopped = true;
        break;
      }
      const auto* result = std::get_if<WorkerMessage::Result>(&message->v);
      const std::size_t worker = result ? result->worker_id : 0;
      if (report(*message)) {
        ++failures;
        if (result && request_.settings.maxfail != 0 && ++own_failures[worker] >= request_.settings.maxfail)
          stopping_itself_ = worker;
      }
      if (request_.settings.maxfail != 0 && failures >= request_.settings.maxfail) {
        result_.stopped = true;
        break;
      }
    }

    if (result_.stopped && !result_.interrupted_by_user) {
      // The failure limit stops the phase as a serial run stops: no further group starts, the
      // tests still running are stopped as Ctrl+C stops them (each worker tears its fixtures
      // down), and the tests that had not completed get no outcome at all. Results a worker
      // sent before it heard of the stop are still waiting in the channel; they are dropped
      // with it, since which of them made it there is a matter of timing, and a serial run
      // would not have run those tests. The worker whose own results reached the limit runs
      // no further test and tears its fixtures down as a serial run does, uninterrupted and
      // under its watchdog, not the grace: a signal would cut those teardowns short.
      stop_->store(true);
      while (queue_->pop_front()) {
      }
      live_->interrupt_all(stopping_itself_);
      kill_at_ = std::chrono::steady_clock::now() + kStopGrace;
      // Kept, for the warnings of the teardowns the stopped workers still run (see finish).
      return;
    }
    // At Ctrl+C, kept for the results the workers completed before they heard of it (see finish).
    if (!result_.interrupted_by_user) receiver_.reset();  // whatever a worker thread sends is dropped
  }

  // After Ctrl+C: every result a worker read from its tests before it stopped is reported, in
  // the order it came, however late its line reached this thread; the tests that did not
  // complete get no outcome (none of the errors the run gives the tests of a lost worker), and
  // the warnings of the stop are reported as at the failure limit.
  void report_after_interrupt() {
    auto take = [&](WorkerMessage& message) {
      if (auto* r = std::get_if<WorkerMessage::Result>(&message.v)) {
        if (r->from_worker) (void)report(message);
        return;
      }
      if (std::holds_alternative<WorkerMessage::Diagnostic>(message.v)) (void)report(message);
      if (auto* overrun = std::get_if<WorkerMessage::TeardownOverrun>(&message.v)) report_overrun(*overrun);
      if (auto* left = std::get_if<WorkerMessage::Leftovers>(&message.v)) note_leftovers(*left);
    };
    for (auto& message : held_) take(message);
    held_.clear();
    for (;;) {
      auto message = receiver_.try_receive();
      if (!message) break;
      take(*message);
    }
    receiver_.reset();
  }

  // The warnings the workers sent while they stopped at the failure limit (a module teardown
  // that failed as the worker tore its fixtures down, or outlasted its bound), as a serial run
  // reports them; results are dropped with the channel.
  void report_stop_warnings() {
    for (;;) {
      auto message = receiver_.try_receive();
      if (!message) break;
      if (std::holds_alternative<WorkerMessage::Diagnostic>(message->v)) (void)report(*message);
      if (auto* overrun = std::get_if<WorkerMessage::TeardownOverrun>(&message->v)) report_overrun(*overrun);
      if (auto* left = std::get_if<WorkerMessage::Leftovers>(&message->v)) note_leftovers(*left);
      if (auto* fixtures = std::get_if<WorkerMessage::FixtureTimings>(&message->v)) take_fixture_timings(*fixtures);
    }
    receiver_.reset();
  }

  void report_overrun(const WorkerMessage::TeardownOverrun& overrun) {
    std::optional<double> limit;
    if (request_.settings.timeout_secs) limit = static_cast<double>(*request_.settings.timeout_secs);
    reporter_.record_teardown_warning(overrun.scope, worker_session::teardown_overrun_message(
                                                         limit, limit ? worker_session::kWatchdogGraceSecs
                                                                      : worker_session::no_limit_watchdog_secs()));
  }

  // Settles the groups still queued, stops the workers and waits for their threads.
  PhaseResult finish() {
    if (result_.interrupted_by_user) {
      // Ctrl+C: the tests still queued never ran, so they are not reported, and the workers
      // stop now rather than after their current groups. They stop as a serial run stops, each
      // tearing its fixtures down and saving what it measured. Each worker's group heard the
      // key with the run (see signal_child_groups), whoever sent it; one that did not (a test
      // raised KeyboardInterrupt) gets a SIGINT here, and each the end of its input. One still
      // running after the grace is killed, as are all of them at a second Ctrl+C.
      stop_->store(true);
      live_->interrupt_all();
      kill_at_ = std::chrono::steady_clock::now() + kStopGrace;
      while (queue_->pop_front()) {
      }
    } else {
      // Groups no worker took because none could start: each of their tests still gets its
      // one outcome.
      while (auto group = queue_->pop_front()) {
        for (const auto& item : group->items()) {
          (void)drain::handle_worker_result(
              types::ResolvedOutcome{item->node_id, types::TestOutcome::crashed_sentinel(), 0.0}, tests_, reporter_,
              result_.timings, nullptr);
        }
      }
    }
    stop_->store(true);

    wait_for_threads(done_, *live_, request_.interrupted, result_, kill_at_, stopping_itself_);
    for (auto& h : handles_) h.join();
    if (result_.interrupted_by_user) report_after_interrupt();
    else report_stop_warnings();
    return std::move(result_);
  }

 private:
  PhaseDriver(PhaseRequest& request, reporter::Reporter& reporter,
              std::pair<channel::Sender<WorkerMessage>, channel::Receiver<WorkerMessage>> results,
              std::pair<DoneSender, DoneReceiver> threads_done)
      : request_(request),
        reporter_(reporter),
        sender_(std::move(results.first)),
        receiver_(std::move(results.second)),
        done_sender_(std::move(threads_done.first)),
        done_(std::move(threads_done.second)) {
    for (const auto& group : request_.groups)
      for (const auto& module : group.modules)
        for (const auto& item : module.items) {
          ++total_;
          // The key views the text of the test it maps to, so a later test with the same
          // node id replaces key and value together.
          tests_.erase(item->node_id.view());
          tests_.emplace(item->node_id.view(), item);
        }
    for (auto& group : request_.groups) queue_->queue.push_back(std::move(group));
    request_.groups.clear();
  }

  // The import of a served file is the truth: what the run selects of its tests is reported
  // from now on and sent to the worker, which runs it next. False when the run's checks refuse
  // them (their errors are the phase's).
  bool take_imported(WorkerMessage::ServedChanged& changed) {
    {
      // The served tests the worker was sent for the file are running nowhere.
      const std::string prefix = changed.module_path + "::";
      std::lock_guard lock(in_flight_->mu);
      std::erase_if(in_flight_->ids, [&](const types::SharedText& id) { return id.view().starts_with(prefix); });
    }
    std::vector<types::TestItemPtr> selected;
    if (request_.select_imported) {
      auto chosen = request_.select_imported(changed.module_path, std::move(changed.imported),
                                             changed.namespace_replaced, changed.environ);
      if (auto* errors = std::get_if<std::vector<types::CollectError>>(&chosen)) {
        result_.collect_errors = std::move(*errors);
        return false;
      }
      selected = std::move(std::get<std::vector<types::TestItemPtr>>(chosen));
    }
    // Before the answer: wherever these tests are sent, they run as sent.
    imported_->add(changed.module_path);
    result_.added.insert(result_.added.end(), selected.begin(), selected.end());
    const auto& fixtures = request_.host_fixtures;
    auto uses_host_fixture = [&fixtures](const types::TestItem& item) {
      for (const auto* deps : {&item.fixture_deps, &item.fixref_deps})
        for (const auto& dep : *deps)
          if (fixtures.contains(dep.first)) return true;
      return false;
    };
    const bool host = std::any_of(selected.begin(), selected.end(), [&](const auto& item) {
      return item->markers.has(types::marker_bit::kInprocess) || uses_host_fixture(*item);
    });
    if (host) {
      result_.for_host.insert(result_.for_host.end(), selected.begin(), selected.end());
      (void)changed.reply.send({});
      return true;
    }
    for (const auto& item : selected) {
      ++total_;
      tests_.erase(item->node_id.view());
      tests_.emplace(item->node_id.view(), item);
    }
    (void)changed.reply.send(std::move(selected));
    return true;
  }

  void take_fixture_timings(WorkerMessage::FixtureTimings& timings) {
    result_.fixture_timings.insert(result_.fixture_timings.end(), std::make_move_iterator(timings.fixtures.begin()),
                                   std::make_move_iterator(timings.fixtures.end()));
  }

  // What a worker's tests left running is named after the summary, as a serial run names its
  // own: the Python half, which warns of both, is told.
  static void note_leftovers(const WorkerMessage::Leftovers& left) {
    if (auto noted = bridge::note_worker_leftovers(left.threads, left.children); !noted)
      QLOG(Warn, kLogTarget, "could not note what a worker's tests left running",
           {log::field("error", noted.error().display())});
  }

  // Reports one message of a worker thread; true when it was a failing result.
  bool report(WorkerMessage& message) {
    if (auto* diagnostic = std::get_if<WorkerMessage::Diagnostic>(&message.v)) {
      std::vector<reporter::DiagnosticEntry> one;
      one.push_back(std::move(diagnostic->entry));
      reporter_.record_diagnostics(std::move(one));
      return false;
    }
    auto& r = std::get<WorkerMessage::Result>(message.v);
    {
      std::lock_guard lock(in_flight_->mu);
      in_flight_->ids.erase(r.node_id.text());
    }
    parallel_context::ParallelContext context{in_flight_, static_cast<unsigned>(r.worker_id + 1)};
    auto outcome =
        drain::handle_worker_result(types::ResolvedOutcome{std::move(r.node_id), std::move(r.outcome), r.duration},
                                    tests_, reporter_, result_.timings, &context);
    return outcome && outcome->is_failing();
  }

  PhaseRequest& request_;
  reporter::Reporter& reporter_;
  std::size_t total_ = 0;
  drain::TestsById tests_;
  std::shared_ptr<parallel_context::InFlightSet> in_flight_ = std::make_shared<parallel_context::InFlightSet>();
  std::shared_ptr<WorkQueue> queue_ = std::make_shared<WorkQueue>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveWorkers> live_ = std::make_shared<LiveWorkers>();
  std::shared_ptr<parallel_context::ImportedFiles> imported_ = std::make_shared<parallel_context::ImportedFiles>();
  channel::Sender<WorkerMessage> sender_;
  channel::Receiver<WorkerMessage> receiver_;
  DoneSender done_sender_;
  DoneReceiver done_;
  std::vector<std::thread> handles_;
  PhaseResult result_;
  // The message that came with Ctrl+C, reported once the workers have stopped.
  std::vector<WorkerMessage> held_;
  // When the run stopped the workers: those still running then are killed.
  std::optional<std::chrono::steady_clock::time_point> kill_at_;
  // The worker whose own failing results reached the failure limit.
  std::optional<std::size_t> stopping_itself_;
};

}  // namespace

Result<PhaseResult> run_phase_parallel(PhaseRequest request, reporter::Reporter& reporter) {
  const std::size_t threads =
      std::min(std::max<std::size_t>(request.workers, 1), std::max<std::size_t>(request.groups.size(), 1));
  PhaseDriver driver(request, reporter);
  if (!driver.start_workers(threads)) return fail(std::string("failed to spawn thread"));
  driver.receive_results();
  return driver.finish();
}

}  // namespace quorvel::parallel
