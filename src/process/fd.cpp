#include "process/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel::process {
namespace {

// A descriptor below 3 would be a no-op target of the child's dup2 and so keep its
// close-on-exec flag; that only happens when the host closed a standard stream.
Result<UniqueFd, int> lift_above_std(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errno);
  return UniqueFd(moved);
}

// Blocks SIGPIPE on this thread for one write, so a write into a closed pipe fails with
// EPIPE even when the host has not ignored the signal. A SIGPIPE raised meanwhile is
// consumed before the old mask returns, unless one was already pending before.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool raised = false;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The parent-only descriptors: a fixed table, read without locks by the child of a fork, which
// may have been taken while another thread was changing it. A slot's descriptor is written last,
// so a child never trusts a half-written identity. An empty slot holds 0: a standard stream is
// never parent-only.
struct ParentOnly {
  std::atomic<int> fd{0};
  std::atomic<std::uint64_t> dev{0};
  std::atomic<std::uint64_t> ino{0};
};
// Two pipes to each worker and two to their starter: room for a couple of thousand workers.
constexpr std::size_t kParentOnlySlots = 4096;
constexpr int kFilling = -1;
ParentOnly g_parent_only[kParentOnlySlots];
// Every slot ever filled is below this, so that a reset and a fork look at the few in use.
std::atomic<std::size_t> g_parent_only_end{0};

bool names(int fd, std::uint64_t dev, std::uint64_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

// In the child of a fork, before the forking code goes on: async-signal-safe calls only, the
// parent may have had other threads.
void let_go_of_parent_only() {
  const std::size_t end = g_parent_only_end.load();
  int null = -1;
  for (std::size_t i = 0; i < end; ++i) {
    ParentOnly& slot = g_parent_only[i];
    const int fd = slot.fd.load();
    if (fd <= STDERR_FILENO) continue;
    slot.fd.store(0);
    if (!names(fd, slot.dev.load(), slot.ino.load())) continue;
    if (null < 0) null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
  }
  if (null >= 0) ::close(null);
}

// Held from a pipe's creation to its marking as parent-only, and taken before every fork (the
// prepare handler; released by the parent's and the child's): a fork never meets a pipe of the
// run that is open but not yet marked. The child's only thread is the one that forked, which took
// it: the unlock of a plain mutex there is the pairing such handlers are made for.
pthread_mutex_t g_window = PTHREAD_MUTEX_INITIALIZER;

void take_window_for_fork() { ::pthread_mutex_lock(&g_window); }

void release_window_after_fork() { ::pthread_mutex_unlock(&g_window); }

void in_child_after_fork() {
  release_window_after_fork();
  let_go_of_parent_only();
}

bool handlers_registered() {
  static const bool registered =
      ::pthread_atfork(take_window_for_fork, release_window_after_fork, in_child_after_fork) == 0;
  return registered;
}

// The window, held with the thread's signals blocked: a handler that forks cannot run on the
// thread that holds it, where the fork would wait for that very thread for ever. The faults a
// bug raises stay deliverable.
class Window {
 public:
  Window() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &before_);
    ::pthread_mutex_lock(&g_window);
  }
  ~Window() {
    ::pthread_mutex_unlock(&g_window);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  sigset_t before_;
};

void forget_parent_only(int fd) {
  const std::size_t end = g_parent_only_end.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < end; ++i) {
    int expected = fd;
    g_parent_only[i].fd.compare_exchange_strong(expected, 0);
  }
}

bool is_parent_only(int fd) {
  const std::size_t end = g_parent_only_end.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < end; ++i) {
    if (g_parent_only[i].fd.load(std::memory_order_relaxed) == fd) return true;
  }
  return false;
}

}  // namespace

void make_parent_only(int fd) {
  struct stat st {};
  if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0) return;
  if (!handlers_registered()) return;
  for (std::size_t i = 0; i < kParentOnlySlots; ++i) {
    ParentOnly& slot = g_parent_only[i];
    int expected = 0;
    if (!slot.fd.compare_exchange_strong(expected, kFilling)) continue;
    slot.dev.store(static_cast<std::uint64_t>(st.st_dev));
    slot.ino.store(static_cast<std::uint64_t>(st.st_ino));
    std::size_t end = g_parent_only_end.load();
    while (end < i + 1 && !g_parent_only_end.compare_exchange_weak(end, i + 1)) {
    }
    slot.fd.store(fd);
    return;
  }
}

Result<std::size_t, int> write_some(int fd, const char* data, std::size_t size) {
  SigpipeGuard guard;
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    int err = errno;
    guard.raised = err == EPIPE;
    return fail(err);
  }
}

Result<Ok, int> send_with_fds(int socket, std::string_view bytes, std::span<const int> fds) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  bool attached = fds.empty();
  while (!bytes.empty()) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!attached) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    attached = true;  // the descriptors went with the first byte sent
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::size_t, int> read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

NamedFd::NamedFd(int fd) noexcept : fd_(fd) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
  }
}

bool NamedFd::names_its_file() const noexcept { return fd_ >= 0 && names(fd_, device_, inode_); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, NamedFd());
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  const NamedFd held = std::exchange(fd_, NamedFd());
  const int fd = held.get();
  if (fd < 0) return;
  // Closed under this owner already: the number is someone else's now, or no one's.
  if (fd > STDERR_FILENO && !held.names_its_file()) return;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd > STDERR_FILENO && is_parent_only(fd)) {
    // Taken off and closed in the window: a fork in between would leave it open in the child,
    // and a pipe made in between under its number would lose its own mark. (No other thread
    // marks a descriptor this one holds: the check needs no window of its own.)
    Window window;
    forget_parent_only(fd);
    ::close(fd);
  } else {
    ::close(fd);
  }
}

Result<Pipe, int> make_pipe() {
  (void)handlers_registered();  // before the window is first taken, so that a fork waits for it
  // Nothing is marked before the last step: an end closed on the way out is not, and its reset
  // takes no window of its own.
  Window window;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  auto read_end = lift_above_std(std::move(r));
  if (!read_end) return fail(read_end.error());
  auto write_end = lift_above_std(std::move(w));
  if (!write_end) return fail(write_end.error());
  make_parent_only(read_end->get());
  make_parent_only(write_end->get());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("unknown error");
}

}  // namespace quorvel::process
