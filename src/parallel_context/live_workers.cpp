#include "parallel_context/live_workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "process/fatal_signal.h"
#include "process/process_tree.h"

namespace quorvel::parallel_context {

namespace {

// Puts the null device in place of our end of a pipe: the reader sees its end, while the number
// stays open (close-on-exec, as the pipe was) for the owner, who may still write or close it.
void end_input(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  while (::dup3(null, fd, O_CLOEXEC) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
  ::close(null);
}

}  // namespace

void LiveWorkers::add(std::size_t id, pid_t pid, process::NamedFd input) {
  // 0 and below name process groups, never one child: nothing is listed that a kill could widen.
  if (pid <= 0) return;
  std::lock_guard lock(mu_);
  if (aborted_) {
    process::kill_tree(pid);
    return;
  }
  pids_[id] = Listed{pid, input};
}

void LiveWorkers::forget_input(std::size_t id) {
  std::lock_guard lock(mu_);
  if (auto it = pids_.find(id); it != pids_.end()) it->second.input = process::NamedFd();
}

void LiveWorkers::remove(std::size_t id) {
  std::lock_guard lock(mu_);
  pids_.erase(id);
}

void LiveWorkers::abort_all(std::optional<std::size_t> spared) {
  std::lock_guard lock(mu_);
  aborted_ = true;
  for (auto& [id, listed] : pids_) {
    if (id == spared) continue;
    process::kill_tree(listed.pid);
    killed_.insert(id);
  }
}

bool LiveWorkers::killed(std::size_t id) {
  std::lock_guard lock(mu_);
  return killed_.contains(id);
}

void LiveWorkers::interrupt_all(std::optional<std::size_t> spared) {
  std::lock_guard lock(mu_);
  for (auto& [id, listed] : pids_) {
    if (id == spared) continue;
    // The signal first: a worker waiting for its next task stops on it, as interrupted, rather
    // than at the end of its input, as at the end of a run. Not twice: a worker whose group heard
    // the run's Ctrl+C would take a second one for a second key, and a test that holds on
    // through the first would not be given the grace.
    if (!process::child_group_interrupted(listed.pid)) ::kill(listed.pid, SIGINT);
    const process::NamedFd input = std::exchange(listed.input, process::NamedFd());
    if (input.names_its_file()) end_input(input.get());
  }
}

bool wait_exited_unreaped(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace quorvel::parallel_context
