#include "process/fatal_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
// For a child that is ended by closing its input: that descriptor plus one (0 for none).
std::array<std::atomic<int>, kSlots> g_inputs{};
// How long a child ended by closing its input has to end before it is killed.
constexpr int kInputGraceMs = 2000;

// A child that leads a process group of its own (a worker) takes the processes it started with
// it; getpgid and kill are plain system calls, safe in a handler.
void kill_with_group(pid_t pid) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

extern "C" void end_children_then_die(int signo) {
  int saved = errno;
  // The others first: a child ended by closing its input may be waiting for them.
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t pid = g_children[i].load();
    if (pid > 0 && g_inputs[i].load() == 0) kill_with_group(pid);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    int input = g_inputs[i].load();
    if (g_children[i].load() > 0 && input > 0) ::close(input - 1);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t pid = g_children[i].load();
    if (pid <= 0) continue;
    if (g_inputs[i].load() > 0) {
      for (int waited = 0; waited < kInputGraceMs; ++waited) {
        pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
      }
      ::kill(pid, SIGKILL);  // one that has been reaped above is a zombie no more: ESRCH
    }
    reap(pid);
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

bool end_with_this_process(pid_t pid, int input) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  for (std::size_t i = 0; i < kSlots; ++i) {
    // Claimed first (the handler passes over a negative pid), the descriptor set, then the pid.
    pid_t empty = 0;
    if (!g_children[i].compare_exchange_strong(empty, -1)) continue;
    g_inputs[i].store(input >= 0 ? input + 1 : 0);
    g_children[i].store(pid);
    return true;
  }
  return false;
}

void release_from_this_process(pid_t pid) {
  if (pid <= 0) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t listed = pid;
    if (g_children[i].compare_exchange_strong(listed, 0)) return;
  }
}

}  // namespace quorvel::process
