#pragma once
// Worker processes started ahead of the parallel phase, so their interpreters start up
// while the in-process groups run.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process/inherited_state.h"

#include "util/result.h"
#include "worker_session/worker_process.h"

namespace quorvel::parallel::pool {

using Pool = std::vector<worker_session::WorkerProcess>;

/// Starts `workers` processes; those that fail are left out after their ERROR line. An
/// error ("failed to spawn thread") only when a reader thread cannot be started, after the
/// processes already started were killed.
/// With `pinned`, the processes get its environment and working directory.
Result<Pool> start_pool(std::string_view python, std::size_t workers, const process::InheritedState* pinned = nullptr);

/// Owns a pool and kills what is still in it when released.
class PoolGuard {
 public:
  explicit PoolGuard(Pool pool) : pool_(std::move(pool)) {}
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
  ~PoolGuard() { worker_session::kill_started(pool_); }

  /// Hands the processes over; the guard is left empty.
  Pool take() { return std::exchange(pool_, Pool()); }
  std::size_t size() const { return pool_.size(); }

 private:
  Pool pool_;
};

/// A pool started on a thread of its own while the run still collects, so that the worker
/// interpreters come up meanwhile. The workers get the environment and working directory of
/// the moment it was started; `take` hands them over only when the host's inherited state is
/// still that, and otherwise starts the pool again, as if it were started only then.
class EarlyPool {
 public:
  /// Captures this process's state and starts `workers` processes from it in the background.
  EarlyPool(std::string python, std::size_t workers);
  EarlyPool(const EarlyPool&) = delete;
  EarlyPool& operator=(const EarlyPool&) = delete;
  /// Waits for the start and kills whatever was not taken.
  ~EarlyPool();

  /// At most `workers` processes, as `start_pool(python, workers)` would give them now: the
  /// early ones when the inherited state is unchanged (the surplus is killed), else new ones.
  Result<Pool> take(std::size_t workers);

 private:
  /// Waits for the background start; its result stays in `started_`.
  void join();

  std::string python_;
  process::InheritedState state_;
  /// Set by the background thread, read after joining it.
  std::unique_ptr<Result<Pool>> started_;
  std::thread starter_;
};

}  // namespace quorvel::parallel::pool
