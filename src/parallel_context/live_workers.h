#pragma once
// The worker processes of a phase that may still be running, so that the driver can end
// them all at once when the run is interrupted, while their worker threads own them.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorvel::parallel_context {

/// A pid is listed only until its worker thread is about to reap it, and that thread waits
/// for the exit without reaping first: a listed pid is a live child or a zombie, never a
/// reused pid of some other process.
class LiveWorkers {
 public:
  /// Lists the child of worker `id`; once the phase is aborted it is killed at once instead.
  void add(std::size_t id, pid_t pid);
  /// Takes the worker's child off the list; call after its exit, before reaping it.
  void remove(std::size_t id);
  /// Kills every listed child (SIGKILL) and every one added from now on; but `spared`, a worker
  /// that stops by itself.
  void abort_all(std::optional<std::size_t> spared = std::nullopt);
  /// Sends SIGINT to every listed child but `spared`, as Ctrl+C at a terminal does: each stops
  /// its test and tears its fixtures down before it ends.
  void interrupt_all(std::optional<std::size_t> spared = std::nullopt);

 private:
  std::mutex mu_;
  std::unordered_map<std::size_t, pid_t> pids_;
  bool aborted_ = false;
};

/// Blocks until the child has exited but leaves it to be reaped; false when that cannot be
/// waited for (it was reaped already, or is no child of ours).
bool wait_exited_unreaped(pid_t pid);

}  // namespace quorvel::parallel_context
