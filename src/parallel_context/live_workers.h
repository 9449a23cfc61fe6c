#pragma once
// The worker processes of a phase that may still be running, so that the driver can end
// them all at once when the run is interrupted, while their worker threads own them.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "process/fd.h"

namespace quorvel::parallel_context {

/// A pid is listed only until its worker thread is about to reap it, and that thread waits
/// for the exit without reaping first: a listed pid is a live child or a zombie, never a
/// reused pid of some other process. Likewise the child's input (our end of its task pipe) is
/// listed only until its worker thread is about to close it.
class LiveWorkers {
 public:
  /// Lists the child of worker `id`, and `input`, the descriptor its tasks are written to (none:
  /// not open); once the phase is aborted the child is killed at once instead.
  void add(std::size_t id, pid_t pid, process::NamedFd input = {});
  /// Takes the worker's input off the list; call before closing it.
  void forget_input(std::size_t id);
  /// Takes the worker's child off the list; call after its exit, before reaping it.
  void remove(std::size_t id);
  /// Kills every listed child (SIGKILL), with the processes it started, and every one added from
  /// now on; but `spared`, a worker that stops by itself.
  void abort_all(std::optional<std::size_t> spared = std::nullopt);
  /// Whether abort_all killed worker `id`'s child.
  bool killed(std::size_t id);
  /// Sends SIGINT to every listed child but `spared` whose group has not heard the run's Ctrl+C
  /// (see process::signal_child_groups), as Ctrl+C at a terminal does: each stops
  /// its test and tears its fixtures down before it ends. Each also reads the end of its input:
  /// a test may handle the signal (or hold the interpreter's signal wakeup descriptor) and go
  /// on, and the worker must still learn that it is being stopped, to save what it keeps before
  /// the kill that follows. The descriptor stays open, on the null device, for its owner; one
  /// that a test here closed, whose number may name another file now, is left alone.
  void interrupt_all(std::optional<std::size_t> spared = std::nullopt);

 private:
  struct Listed {
    pid_t pid;
    process::NamedFd input;
  };
  std::mutex mu_;
  std::unordered_map<std::size_t, Listed> pids_;
  bool aborted_ = false;
  std::unordered_set<std::size_t> killed_;
};

/// Blocks until the child has exited but leaves it to be reaped; false when that cannot be
/// waited for (it was reaped already, or is no child of ours).
bool wait_exited_unreaped(pid_t pid);

}  // namespace quorvel::parallel_context
