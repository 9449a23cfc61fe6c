#include "process/fatal_signal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "process/process_tree.h"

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
// The process that listed each child: a process forked from it (a test's) inherits the handlers
// and a copy of the list, and must leave the children it did not list alone.
std::array<std::atomic<pid_t>, kSlots> g_listers{};

// The child in slot `i` when this process (`me`) listed it, else 0.
pid_t listed_by(std::size_t i, pid_t me) {
  pid_t pid = g_children[i].load();
  return pid > 0 && g_listers[i].load() == me ? pid : 0;
}

// Whether the child's group has heard a SIGINT from signal_child_groups: one only. A second
// Ctrl+C is the run's to act on (it kills the workers, with what their tests started); passed
// on, it would let a worker end by itself first and leave those processes behind.
std::array<std::atomic<bool>, kSlots> g_interrupted{};
// Whether SIGINT was passed on since forget_child_group_interrupts: a worker started later, as
// the run goes on to its next Python call, where it stops, hears it as it is listed.
std::atomic<bool> g_interrupt_passed{false};

// A child that leads a process group of its own (a worker) takes the processes it started with
// it, also one a test moved to a session of its own.
void kill_with_group(pid_t pid) {
  if (::getpgid(pid) == pid) kill_tree(pid);
  else ::kill(pid, SIGKILL);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

extern "C" void end_children_then_die(int signo) {
  int saved = errno;
  const pid_t me = ::getpid();
  // The others first: a child ended by closing its input may be waiting for them.
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t pid = listed_by(i, me);
    if (pid > 0 && g_inputs[i].load() == 0) kill_with_group(pid);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    int input = g_inputs[i].load();
    if (listed_by(i, me) > 0 && input > 0) ::close(input - 1);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t pid = listed_by(i, me);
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

// Ctrl+Z stops the terminal's foreground group, which the children that lead groups of their
// own (workers) are not in: they are stopped with this process, and continued with it.
extern "C" void stop_with_child_groups(int signo) {
  int saved = errno;
  signal_child_groups(signo);
  // Stopped as the default action stops it: the signal raised again with that action, and let
  // through; the thread goes on from here once SIGCONT continues the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours {};
  ::sigaction(signo, &dfl, &ours);
  ::raise(signo);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signo);
  sigset_t before;
  ::pthread_sigmask(SIG_UNBLOCK, &stop, &before);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(signo, &ours, nullptr);
  signal_child_groups(SIGCONT);
  errno = saved;
}

void install_handlers() {
  for (int signo : {SIGTERM, SIGHUP, SIGTSTP}) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = signo == SIGTSTP ? stop_with_child_groups : end_children_then_die;
    if (signo == SIGTSTP) sigemptyset(&ours.sa_mask);
    else sigfillset(&ours.sa_mask);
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
    g_interrupted[i].store(false);
    g_listers[i].store(::getpid());
    g_children[i].store(pid);
    if (g_interrupt_passed.load() && ::getpgid(pid) == pid && !g_interrupted[i].exchange(true)) ::kill(-pid, SIGINT);
    return true;
  }
  return false;
}

void signal_child_groups(int signo) {
  // Also before the first child is listed: the workers started next hear it.
  if (signo == SIGINT) g_interrupt_passed.store(true);
  const pid_t me = ::getpid();
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t pid = listed_by(i, me);
    // Listed until just before it is reaped: the group it leads is its own still.
    if (pid <= 0 || ::getpgid(pid) != pid) continue;
    if (signo == SIGINT && g_interrupted[i].exchange(true)) continue;
    ::kill(-pid, signo);
  }
}

void forget_child_group_interrupts() { g_interrupt_passed.store(false); }

bool child_group_interrupted(pid_t pid) {
  if (pid <= 0) return false;
  for (std::size_t i = 0; i < kSlots; ++i)
    if (g_children[i].load() == pid) return g_interrupted[i].load();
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
