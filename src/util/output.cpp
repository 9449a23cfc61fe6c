#include "util/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace quorvel::util {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Where the writers write; any thread may write while a run starts or ends.
std::atomic<int> g_out{STDOUT_FILENO};
std::atomic<int> g_err{STDERR_FILENO};
// The outermost run's copies, pointed anew at each run's start and never closed: a thread that
// writes late (a worker's reader logging) can never reach a descriptor reused for something else.
int g_slots[2] = {-1, -1};
int g_depth = 0;

// What each writer's copy named when it was taken. A test may close it (daemon-style code closes
// every descriptor above 2) and open a file of its own that gets its number: the run's output
// must not go into that file, and goes to the standard descriptor instead, as without a copy.
struct Named {
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> dev{0};
  std::atomic<std::uint64_t> ino{0};
};
Named g_named[2];

void name_copy(int i, int fd) {
  struct stat st {};
  if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0) {
    g_named[i].fd.store(-1);
    return;
  }
  g_named[i].fd.store(-1);  // never a half-written identity for `fd`
  g_named[i].dev.store(static_cast<std::uint64_t>(st.st_dev));
  g_named[i].ino.store(static_cast<std::uint64_t>(st.st_ino));
  g_named[i].fd.store(fd);
}

// `fd` while it still names what the writers' copy `i` did, else descriptor i + 1.
int still_named(int i, int fd) {
  if (fd <= STDERR_FILENO || g_named[i].fd.load() != fd) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == g_named[i].dev.load() &&
      static_cast<std::uint64_t>(st.st_ino) == g_named[i].ino.load())
    return fd;
  return i + 1;
}

// In a child that a test forks (and that does not exec): the copies would keep the run's output
// open, and whoever reads it to its end (a pipe's reader) waiting, for as long as the child
// lives. They are pointed at the null device, so that their numbers stay taken.
void release_copies_in_child() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  const int fds[] = {g_slots[0], g_slots[1], g_out.load(), g_err.load()};
  for (int fd : fds)
    if (fd > STDERR_FILENO && fd != null) (void)::dup3(null, fd, O_CLOEXEC);
  ::close(null);
  name_copy(0, g_out.load());
  name_copy(1, g_err.load());
}

// A copy of `fd` above the standard descriptors, not inherited by the children the run starts.
int copy_of(int fd, int& slot, bool keep) {
  if (keep && slot >= 0) return ::dup3(fd, slot, O_CLOEXEC) >= 0 ? slot : -1;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, release_copies_in_child) == 0;
  (void)registered;
  int made = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (keep) slot = made;
  return made;
}

// A standard descriptor the run was started without, taken for the run by the null device; -1
// when it is open (or could not be taken). Left free, its number goes to the next file, pipe or
// socket opened in this process, by any thread: the run's own output would go into that, and a
// child started meanwhile (a worker) would inherit it as its standard stream. Close-on-exec: the
// children still start without the stream, as the run did.
int hold_if_closed(int standard) {
  if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) return -1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || null == standard) return null;
  // The lowest free number from `standard` up, which is `standard` unless it was taken meanwhile.
  const int held = ::fcntl(null, F_DUPFD_CLOEXEC, standard);
  ::close(null);
  if (held == standard) return held;
  if (held >= 0) ::close(held);
  return -1;
}

// Gives up a descriptor hold_if_closed took, unless a test put something else under its number
// (a plain dup2 clears close-on-exec) and left it so.
void release_held(int fd) {
  if (fd < 0) return;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) ::close(fd);
}

}  // namespace

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  write_fd(stdout_fd(), text);
}

void write_stderr(std::string_view text) {
  std::fflush(stderr);
  write_fd(stderr_fd(), text);
}

int stdout_fd() { return still_named(0, g_out.load()); }
int stderr_fd() { return still_named(1, g_err.load()); }

int checked_fd(int fd) {
  for (int i = 0; i < 2; ++i)
    if (fd > STDERR_FILENO && g_named[i].fd.load() == fd) return still_named(i, fd);
  return fd;
}

RunOutput::RunOutput() : previous_{g_out.load(), g_err.load()} {
  std::fflush(stdout);
  std::fflush(stderr);
  const bool outermost = g_depth++ == 0;
  std::atomic<int>* targets[2] = {&g_out, &g_err};
  for (int i = 0; i < 2; ++i) {
    const int standard = i + 1;
    held_[i] = hold_if_closed(standard);
    int copy = copy_of(standard, g_slots[i], outermost);
    if (!outermost) own_[i] = copy;
    // A descriptor that is closed now (one that could not be held) stays what the writers use:
    // their writes fail as before.
    targets[i]->store(copy >= 0 ? copy : standard);
    name_copy(i, targets[i]->load());
  }
}

RunOutput::~RunOutput() {
  g_out.store(previous_[0]);
  g_err.store(previous_[1]);
  // An outer run's copies, named again as they are now (the outer run took them itself).
  name_copy(0, previous_[0]);
  name_copy(1, previous_[1]);
  for (int fd : own_)
    if (fd >= 0) ::close(fd);
  for (int fd : held_) release_held(fd);
  --g_depth;
}

}  // namespace quorvel::util
