#pragma once
// One worker thread of a parallel phase: it pulls task groups from the shared queue,
// writes each to its worker process, drains the answers under the watchdog, and finally
// shuts the process down. It never calls into the host interpreter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "parallel_context/live_workers.h"
#include "parallel_context/parallel_context.h"
#include "parallel_context/phase_records.h"
#include "process/pipe_io.h"
#include "types/groups.h"
#include "types/shared_text.h"
#include "util/result.h"
#include "worker_result/wire.h"
#include "worker_session/worker_process.h"

namespace quorvel::worker_session {

/// How a worker thread reads its worker's answers. The phase driver hands in its drain: what a
/// line means, and what a silent or lost worker costs its group, is decided there.
class OutputDrain {
 public:
  virtual ~OutputDrain() = default;
  /// What a test gets that a lost worker never reached, as the tests after the one in flight do.
  struct Unreached {
    types::TestOutcome outcome;
    types::DurationMs duration = 0.0;
  };
  /// How one group ended, for the thread.
  struct GroupEnd {
    /// Whether the thread goes on with another group on this worker.
    bool go_on = true;
    /// Tests of the group that never ran and are to run on a fresh worker, in the group's order
    /// (the worker's pipes to the run were closed while it lived); this worker was killed.
    std::vector<types::TestItemPtr> again{};
    /// Where the tests come that the run selects of the group's files whose import held other
    /// tests than the module cache served: this worker, which has them imported, runs them next.
    /// When it was lost, they run on a fresh worker: the worker announced those files as it
    /// reached them, before the test it was lost in, so a run that had collected them would have
    /// run their tests by then.
    std::vector<parallel_context::SelectedReceiver> replaced{};
    /// The worker was lost (it crashed, was killed as unresponsive, or lived on without its
    /// pipes) and the run goes on without it.
    bool lost = false;
    /// When it was lost: the outcome of the tests after the one in flight, which the tests the
    /// run selects of later files of the group get too; none when those run on a fresh worker.
    std::optional<Unreached> unreached{};
    /// The node id of the test the worker was in when the group ended early; empty when every
    /// test of the group answered.
    std::string running{};
  };
  /// Reads the answers to one group's task line and settles the tests left unanswered.
  virtual GroupEnd drain_group(channel::Receiver<std::string>& lines, const std::vector<types::TestItemPtr>& tests,
                               std::string_view first_module, const std::vector<std::string>& process_lifetime_names,
                               std::size_t worker_id, process::Child& child,
                               const parallel_context::MessageSender& sender, std::uint64_t watchdog_secs) const = 0;
  /// Reads the output left after the last group until end of output, or until `ended` says the
  /// worker has ended with all its output read; false when it gave up first.
  virtual bool drain_tail(channel::Receiver<std::string>& lines, std::uint64_t watchdog_secs,
                          const parallel_context::MessageSender& sender, std::size_t worker_id,
                          const std::function<bool()>& ended) const = 0;
};

/// Everything one worker thread needs; built by the phase driver and moved into the thread.
struct WorkerParams {
  /// The configured per-test time limit in whole seconds.
  std::optional<std::uint64_t> timeout_secs;
  parallel_context::MessageSender sender;
  std::shared_ptr<parallel_context::WorkQueue> queue;
  parallel_context::StopFlag stop;
  /// Pre-serialised JSON, written verbatim into every task line.
  types::SharedText conftest_paths;
  types::SharedText fixture_modules;
  types::SharedText plugins;
  /// "cleanup", "failed" or "always".
  types::SharedText keep_tmp;
  types::SharedText rootdir;
  /// Named in the warning about teardowns a lost worker never ran.
  std::shared_ptr<const std::vector<std::string>> process_lifetime_names;
  std::shared_ptr<parallel_context::InFlightSet> in_flight;
  /// Where the process is listed while it may run, so the driver can kill it on Ctrl+C.
  std::shared_ptr<parallel_context::LiveWorkers> live;
  std::shared_ptr<const OutputDrain> drain;
  /// 0-based index of the thread within the phase.
  std::size_t worker_id = 0;
  /// The interpreter a fresh worker is started from, should this one's pipes be lost.
  types::SharedText python;
  bool show_locals = false;
  bool show_internals = false;
  bool exact_roads = false;
  /// The run's failure limit (0: none): a worker whose own failing outcomes reach it stops there.
  std::uint64_t maxfail = 0;
  /// The files whose tests the module cache served, with all the tests it gave: the worker checks
  /// its import of each against them. None: no file was served.
  std::shared_ptr<const types::ServedModules> served;
  /// The served files whose tests the run took from a worker's import instead.
  std::shared_ptr<parallel_context::ImportedFiles> imported;
  /// The files a worker process imports before its first test (see WorkerTask::import_first),
  /// sent with its first task.
  types::SharedText import_first;
};

/// The thread's view of its worker's pipes.
struct WorkerSession {
  channel::Receiver<std::string> lines;
  /// Absent once closed.
  std::optional<process::BufferedWriter> stdin;
  std::uint64_t watchdog_secs = 0;
};

/// One task line for `group`; it borrows from the group and the parameters. A file served from
/// the module cache is marked so unless the run took its tests from a worker's import already.
worker_result::WorkerTask build_task(const types::TaskGroup& group, const WorkerParams& params);

/// Runs groups on `process` until the queue is empty, the stop flag is set, a task cannot
/// be sent or the worker is given up; the process has been waited for when it returns.
void run_worker_loop(WorkerProcess process, WorkerParams params);

/// Thread body that starts its own process from the interpreter path first; ends at once
/// when it cannot, and with an error when the process's reader thread cannot be started.
Result<Ok> spawn_worker(types::SharedText python, WorkerParams params);

}  // namespace quorvel::worker_session
