#include "process/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::process {
namespace {

// Everything here runs in the handler of SIGTERM and SIGHUP too: plain system calls on the
// stack's buffers, nothing that allocates, locks or formats.

// The most descendants one kill finds and holds: far more than a test's processes.
constexpr std::size_t kMostFound = 1024;

// "/proc/PID/stat" into `out`, which holds 32 characters.
void stat_path(pid_t pid, char* out) {
  char digits[16];
  std::size_t n = 0;
  for (auto v = static_cast<std::uint32_t>(pid); n == 0 || v != 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  const char prefix[] = "/proc/";
  std::size_t at = 0;
  for (char c : prefix)
    if (c != '\0') out[at++] = c;
  while (n > 0) out[at++] = digits[--n];
  for (char c : {'/', 's', 't', 'a', 't', '\0'}) out[at++] = c;
}

// The parent of `pid` as /proc says, or 0.
pid_t parent_of(pid_t pid) {
  char path[32];
  stat_path(pid, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  // The command name may hold spaces and parentheses: the fields go on after the last ')',
  // as " STATE PPID ".
  ssize_t close = n - 1;
  while (close >= 0 && buf[close] != ')') --close;
  ssize_t at = close + 4;
  if (close < 0 || at >= n) return 0;
  pid_t parent = 0;
  for (; at < n && buf[at] >= '0' && buf[at] <= '9'; ++at) parent = parent * 10 + (buf[at] - '0');
  return parent;
}

// Calls `each` with the pid of every process /proc lists.
template <typename Each>
void for_each_process(Each&& each) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      std::uint16_t length = 0;
      __builtin_memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      pid_t pid = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (digits && pid > 0) each(pid);
      if (length == 0) break;
      at += length;
    }
  }
  ::close(dir);
}

// A pidfd of `pid` while it is still the child of `parent` (stopped, so its children stay
// its own); -1 when it is gone or another process took its pid meanwhile.
int pidfd_of_child(pid_t pid, pid_t parent) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  if (parent_of(pid) != parent) {
    ::close(static_cast<int>(fd));
    return -1;
  }
  return static_cast<int>(fd);
#else
  (void)pid;
  (void)parent;
  return -1;
#endif
}

bool send(int pidfd, int signo) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signo;
  return false;
#endif
}

bool leads_group(pid_t pid) { return ::getpgid(pid) == pid; }

// Stops and holds every descendant of `pid` that can still be found, from the top down: a
// stopped process forks no more, so once its children are stopped too, the list of its
// descendants is complete. Returns how many `held` and `found` hold.
std::size_t stop_descendants(pid_t pid, std::array<int, kMostFound>& held, std::array<pid_t, kMostFound>& found) {
  std::size_t count = 0;
  // The processes whose children are looked for this round: found[from, to), or `pid` first.
  std::size_t from = 0;
  std::size_t to = 0;
  for (std::size_t round = 0; round < 64 && count < kMostFound; ++round) {
    const std::size_t before = count;
    auto is_parent = [&](pid_t parent) {
      if (round == 0) return parent == pid;
      for (std::size_t i = from; i < to; ++i)
        if (found[i] == parent) return true;
      return false;
    };
    for_each_process([&](pid_t child) {
      if (count >= kMostFound) return;
      pid_t parent = parent_of(child);
      if (parent <= 0 || !is_parent(parent)) return;
      int fd = pidfd_of_child(child, parent);
      if (fd < 0) return;
      if (!send(fd, SIGSTOP)) {
        ::close(fd);
        return;
      }
      held[count] = fd;
      found[count] = child;
      ++count;
    });
    if (count == before) break;
    from = before;
    to = count;
  }
  return count;
}

void kill_held(const std::array<int, kMostFound>& held, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    send(held[i], SIGKILL);
    ::close(held[i]);
  }
}

}  // namespace

void kill_tree(pid_t pid) {
  if (pid <= 0) return;  // 0 and below name process groups, never one child
  ::kill(pid, SIGSTOP);
  std::array<int, kMostFound> held;  // pidfds of the descendants found, in the order found
  std::array<pid_t, kMostFound> found;
  const std::size_t count = stop_descendants(pid, held, found);
  if (leads_group(pid)) ::kill(-pid, SIGKILL);
  kill_held(held, count);
  ::kill(pid, SIGKILL);
}

void kill_own_tree() {
  const pid_t me = ::getpid();
  // This process is not stopped, which would stop the calling thread too: its descendants go
  // first, then its group, which holds it, and then it, should it lead none.
  std::array<int, kMostFound> held;
  std::array<pid_t, kMostFound> found;
  const std::size_t count = stop_descendants(me, held, found);
  kill_held(held, count);
  if (leads_group(me)) ::kill(-me, SIGKILL);
  ::kill(me, SIGKILL);
  for (;;) ::pause();  // the kill lands before the call returns; the compiler is not told so
}

}  // namespace quorvel::process
