#pragma once
// Worker processes started ahead of the parallel phase, so their interpreters start up
// while the in-process groups run.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "worker_session/worker_process.h"

namespace quorvel::parallel::pool {

using Pool = std::vector<worker_session::WorkerProcess>;

/// Starts `workers` processes; those that fail are left out after their ERROR line. An
/// error ("failed to spawn thread") only when a reader thread cannot be started, after the
/// processes already started were killed.
Result<Pool> start_pool(std::string_view python, std::size_t workers);

/// Kills and waits for every process (failures ignored) and leaves the list empty.
void kill_pool(Pool& pool);

/// Owns a pool and kills what is still in it when released.
class PoolGuard {
 public:
  explicit PoolGuard(Pool pool) : pool_(std::move(pool)) {}
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
  ~PoolGuard() { kill_pool(pool_); }

  /// Hands the processes over; the guard is left empty.
  Pool take() { return std::exchange(pool_, Pool()); }
  std::size_t size() const { return pool_.size(); }

 private:
  Pool pool_;
};

}  // namespace quorvel::parallel::pool
