#include "process/fatal_signal.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace quorvel::process {
namespace {

// A fixed array of atomics: the handler may read it at any moment, so nothing here may
// allocate or lock.
constexpr std::size_t kSlots = 4096;
std::array<std::atomic<pid_t>, kSlots> g_children{};

extern "C" void end_children_then_die(int signo) {
  int saved = errno;
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  die_by_signal(signo);
  errno = saved;
}

void install_handlers() {
  for (int signo : {SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = end_children_then_die;
    sigfillset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    ::sigaction(signo, &ours, nullptr);
  }
}

}  // namespace

void die_by_signal(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  ::raise(signo);
}

bool end_with_this_process(pid_t pid) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return true;
  }
  return false;
}

void release_from_this_process(pid_t pid) {
  if (pid <= 0) return;
  for (auto& slot : g_children) {
    pid_t listed = pid;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

}  // namespace quorvel::process
