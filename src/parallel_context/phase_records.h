#pragma once
// What one parallel phase shares between its driver and its worker threads.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "types/groups.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"
#include "types/run_records.h"

namespace quorvel::parallel_context {

/// One message from a worker thread to the phase driver.
struct WorkerMessage {
  struct Result {
    types::TestOutcome outcome;
    types::NodeId node_id;
    types::DurationMs duration = 0.0;
    /// The sending thread's 0-based index.
    std::size_t worker_id = 0;
    /// Read from the worker's own result line; false for the outcome the run gives a test that a
    /// lost or silent worker left unanswered, which a test the run stopped does not get.
    bool from_worker = true;
  };
  struct Diagnostic {
    types::DiagnosticEntry entry;
  };
  /// A KeyboardInterrupt stopped the worker (a test raised it): the run stops as interrupted.
  struct Interrupted {};
  /// The worker reached the run's failure limit with its own outcomes and stopped: the run
  /// stops at the limit (the driver, which counts every worker's outcomes, mostly has already).
  struct FailureLimit {};
  /// The names of the threads and child processes the worker's tests left running as it ended.
  struct Leftovers {
    std::vector<std::string> threads;
    std::vector<std::string> children;
  };
  /// What the worker's fixtures took to set up and tear down, sent as it ended.
  struct FixtureTimings {
    std::vector<types::FixtureTimingEntry> fixtures;
  };
  /// The worker outlasted its bound while it tore down `scope`'s fixtures and was killed: the
  /// run ends, as a serial run ends on a teardown that hangs.
  struct TeardownOverrun {
    std::string scope;
  };
  /// A worker's import of a file the module cache served holds other tests than were served:
  /// `imported`, all of them. None of the file's tests ran; the driver answers on `reply` with
  /// those the run selects, which the worker thread sends its worker next, or drops `reply`
  /// when the run stops.
  struct ServedChanged {
    std::string module_path;
    std::vector<types::TestItemPtr> imported;
    /// The worker's imports replaced quorvel's public names (the file's entry keeps its tests).
    bool namespace_replaced = false;
    channel::Sender<std::vector<types::TestItemPtr>> reply;
    /// The variables the worker's code read up to the import; absent: it may have read any.
    std::optional<std::vector<std::string>> environ;
  };
  /// A file the module cache served no longer imports: the run stops on this collection error,
  /// as a run that collects the file does.
  struct ServedBroken {
    types::CollectError error;
  };
  /// A worker's import of a served file holds the tests that were served; its code read these
  /// variables up to the import, which the file's entry records.
  struct ServedRead {
    std::string module_path;
    std::vector<std::string> environ;
  };
  std::variant<Result, Diagnostic, Interrupted, FailureLimit, TeardownOverrun, Leftovers, FixtureTimings, ServedChanged,
               ServedBroken, ServedRead>
      v;
};

/// Where a worker thread waits for the tests of a replaced file that the run selects.
using SelectedReceiver = channel::Receiver<std::vector<types::TestItemPtr>>;

/// The files the module cache served whose tests the run took from a worker's import instead:
/// a task that holds their tests, on whichever worker, runs them as sent, without comparing
/// another import with the stale entry. Filled by the driver before it answers the worker.
struct ImportedFiles {
  std::mutex mu;
  std::unordered_set<std::string, types::TextHash, std::equal_to<>> paths;

  void add(std::string path) {
    std::lock_guard lock(mu);
    paths.insert(std::move(path));
  }
  bool contains(std::string_view path) {
    std::lock_guard lock(mu);
    return paths.find(path) != paths.end();
  }
};

/// Sends never block: the channel is unbounded.
using MessageSender = channel::Sender<WorkerMessage>;
using MessageReceiver = channel::Receiver<WorkerMessage>;

/// The phase's queue of task groups, filled once and only ever taken from the front.
struct WorkQueue {
  std::mutex mu;
  std::deque<types::TaskGroup> queue;

  /// Takes the front group under the lock; none when the queue is empty.
  std::optional<types::TaskGroup> pop_front() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    types::TaskGroup group = std::move(queue.front());
    queue.pop_front();
    return group;
  }
};

/// Set once by the driver at the end of the phase; read before every pull.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace quorvel::parallel_context
