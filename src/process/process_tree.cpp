#include "process/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "process/fd.h"

namespace quorvel::process {
namespace {

// The parent of `pid` as /proc says, or 0.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: the fields go on after the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

// Every process's parent, read once.
std::unordered_multimap<pid_t, pid_t> children_by_parent() {
  std::unordered_multimap<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (pid_t parent = parent_of(static_cast<pid_t>(pid)); parent > 0) out.emplace(parent, static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// A pidfd of `pid` while it is still the child of `parent` (stopped, so its children stay
// its own); empty when it is gone or another process took its pid meanwhile.
UniqueFd pidfd_of_child(pid_t pid, pid_t parent) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return UniqueFd();
  UniqueFd held(static_cast<int>(fd));
  ::fcntl(held.get(), F_SETFD, FD_CLOEXEC);
  if (parent_of(pid) != parent) return UniqueFd();
  return held;
#else
  (void)pid;
  (void)parent;
  return UniqueFd();
#endif
}

bool send(const UniqueFd& pidfd, int signo) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signo, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signo;
  return false;
#endif
}

bool leads_group(pid_t pid) { return ::getpgid(pid) == pid; }

}  // namespace

void kill_tree(pid_t pid) {
  if (pid <= 0) return;  // 0 and below name process groups, never one child
  // Stopped from the top down: a stopped process forks no more, so once its children are
  // stopped too, the list of its descendants is complete.
  ::kill(pid, SIGSTOP);
  std::vector<UniqueFd> held;
  std::vector<pid_t> stopped{pid};
  for (std::size_t round = 0; round < 64; ++round) {
    auto children = children_by_parent();
    std::vector<pid_t> found;
    for (pid_t parent : stopped) {
      auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        UniqueFd fd = pidfd_of_child(it->second, parent);
        if (!fd || !send(fd, SIGSTOP)) continue;
        held.push_back(std::move(fd));
        found.push_back(it->second);
      }
    }
    if (found.empty()) break;
    stopped = std::move(found);
  }
  if (leads_group(pid)) ::kill(-pid, SIGKILL);
  for (const auto& fd : held) send(fd, SIGKILL);
  ::kill(pid, SIGKILL);
}

void signal_group(pid_t pid, int signo) {
  if (pid <= 0) return;
  if (leads_group(pid)) {
    ::kill(-pid, signo);
    return;
  }
  ::kill(pid, signo);
}

}  // namespace quorvel::process
