#include "process/parent_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "process/process_tree.h"

namespace quorvel::process {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Once the parent ends, this process is handed to another: its parent's pid changes.
void end_if_orphaned(pid_t parent) {
  if (::getppid() != parent) kill_own_tree();
}

[[noreturn]] void watch(int pidfd, pid_t parent) {
  for (;;) {
    pollfd ready{pidfd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) continue;  // a signal's handler ran on this thread
    end_if_orphaned(parent);
    // Woken while the parent lives on: a test closed the pidfd (daemon-style code closes every
    // descriptor above 2), or its number is another file's by now, which is not this thread's
    // to close. The parent is watched anew.
    int fresh = open_pidfd(parent);
    while (fresh < 0) {
      // Out of descriptors for now: a second later, unless the parent has ended meanwhile.
      ::sleep(1);
      end_if_orphaned(parent);
      fresh = open_pidfd(parent);
    }
    pidfd = fresh;
    end_if_orphaned(parent);  // ended meanwhile: the new pidfd may name another process
  }
}

}  // namespace

bool end_with_parent() {
  const pid_t parent = ::getppid();
  const int pidfd = open_pidfd(parent);
  if (pidfd < 0) return false;
  end_if_orphaned(parent);  // gone already: the pidfd may name another process
  // Started with every signal blocked, which it keeps: a signal meant for the process (a stop's
  // SIGINT) goes to a thread whose sleep or wait it interrupts, not to one that ignores it.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread(watch, pidfd, parent).detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

}  // namespace quorvel::process
