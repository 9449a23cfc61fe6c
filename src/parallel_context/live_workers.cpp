#include "parallel_context/live_workers.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace quorvel::parallel_context {

void LiveWorkers::add(std::size_t id, pid_t pid) {
  // 0 and below name process groups, never one child: nothing is listed that a kill could widen.
  if (pid <= 0) return;
  std::lock_guard lock(mu_);
  if (aborted_) {
    ::kill(pid, SIGKILL);
    return;
  }
  pids_[id] = pid;
}

void LiveWorkers::remove(std::size_t id) {
  std::lock_guard lock(mu_);
  pids_.erase(id);
}

void LiveWorkers::abort_all(std::optional<std::size_t> spared) {
  std::lock_guard lock(mu_);
  aborted_ = true;
  for (auto& [id, pid] : pids_)
    if (id != spared) ::kill(pid, SIGKILL);
}

void LiveWorkers::interrupt_all(std::optional<std::size_t> spared) {
  std::lock_guard lock(mu_);
  for (auto& [id, pid] : pids_)
    if (id != spared) ::kill(pid, SIGINT);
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
