#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <tuple>
#include <utility>

#include "process/fatal_signal.h"
#include "process/process_tree.h"

extern char** environ;

namespace quorvel::process {
namespace {

constexpr int kCheckEveryMs = 100;

ProcessError os_error(int code, std::string_view context = {}) {
  std::string text = os_error_text(code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return ProcessError{ProcessError::Kind::Os, code, std::move(text)};
}

ProcessError interrupted_error() { return ProcessError{ProcessError::Kind::Interrupted, EINTR, "interrupted"}; }

// A descriptor that becomes readable when the child exits, so an interruptible wait
// sleeps in poll instead of spinning; absent on kernels without pidfd_open.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, 0)),
      status_(std::exchange(other.status_, std::nullopt)),
      listed_(std::exchange(other.listed_, false)),
      pidfd_(std::move(other.pidfd_)),
      kills_tree_(std::exchange(other.kills_tree_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (listed_) release_from_this_process(pid_);
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, 0);
    status_ = std::exchange(other.status_, std::nullopt);
    listed_ = std::exchange(other.listed_, false);
    pidfd_ = std::move(other.pidfd_);
    kills_tree_ = std::exchange(other.kills_tree_, false);
  }
  return *this;
}

Child::~Child() {
  if (listed_) release_from_this_process(pid_);
}

void Child::end_with_this_process(bool by_closing_input) {
  if (listed_ || status_ || pid_ <= 0) return;
  listed_ = process::end_with_this_process(pid_, by_closing_input ? stdin_pipe.get() : -1);
}

bool Child::watching() {
  if (!pidfd_) return false;
  if (pidfd_.names_its_file()) return true;
  // Closed under this handle (by a test in this process that closed descriptors it did not
  // open): the number may be another file's by now, whose readiness says nothing of this
  // process. Its pid names it still unless its parent has reaped it since.
  UniqueFd again = open_pidfd(pid_);
  if (!again) {
    status_ = ExitStatus{0};
    if (listed_) {
      release_from_this_process(pid_);
      listed_ = false;
    }
    return false;
  }
  pidfd_ = std::move(again);
  return true;
}

Result<Ok, ProcessError> Child::kill() {
  if (status_) return Ok{};
  if (pid_ <= 0) return fail(os_error(ESRCH, "no child process"));
  if (pidfd_ && !watching()) return Ok{};  // gone already
  if (kills_tree_) {
    // Unreaped until its owner waits for it (an adopted one, until we let go of it): its pid,
    // and the group it leads, name it throughout.
    kill_tree(pid_);
    return Ok{};
  }
#ifdef SYS_pidfd_send_signal
  // Through the pidfd: should the one who reaps it not be waiting on us, its pid may be
  // another process's by now, the pidfd never is.
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
      return fail(os_error(errno));
    return Ok{};
  }
#endif
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error(errno));
  return Ok{};
}

Result<Child, ProcessError> Child::adopt(pid_t pid) {
  if (pid <= 0) return fail(os_error(ESRCH, "no such process"));
  errno = 0;
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) return fail(os_error(errno != 0 ? errno : ENOSYS, "watching a process that is not a child"));
  Child child(pid);
  child.pidfd_ = std::move(pidfd);
  return child;
}

Result<std::optional<ExitStatus>, ProcessError> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error(ECHILD, "no child process"));
  if (pidfd_) {
    if (!watching()) return status_;
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, block ? -1 : 0);
      if (ready == 0) return std::optional<ExitStatus>();
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(os_error(errno));
      if (listed_) {
        release_from_this_process(pid_);
        listed_ = false;
      }
      status_ = ExitStatus{0};
      return status_;
    }
  }
  if (listed_) {
    // Off the fatal-signal list between its exit and its reaping, never after.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
      if (errno != EINTR) return fail(os_error(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    release_from_this_process(pid_);
    listed_ = false;
  }
  for (;;) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (got == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    if (got == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<ExitStatus, ProcessError> Child::wait() {
  auto r = reap(true);
  if (!r) return fail(std::move(r).error());
  return **r;
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() { return reap(false); }

bool Child::ends_within(std::chrono::milliseconds grace) {
  if (status_) return true;
  if (pidfd_ && !watching()) return true;
  UniqueFd own_pidfd = pidfd_ ? UniqueFd() : open_pidfd(pid_);
  const int pidfd = pidfd_ ? pidfd_.get() : own_pidfd.get();
  if (pidfd < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

bool Child::has_ended() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  if (pidfd_) {
    if (!watching()) return true;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
    if (errno != EINTR) return false;
  return info.si_pid != 0;
}

Result<std::optional<ExitStatus>, ProcessError> Child::wait_interruptible(const Interrupted& interrupted) {
  if (!interrupted) {
    auto r = wait();
    if (!r) return fail(std::move(r).error());
    return std::optional<ExitStatus>(*r);
  }
  UniqueFd own_pidfd = status_ || pidfd_ ? UniqueFd() : open_pidfd(pid_);
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    auto r = reap(false);
    if (!r || r->has_value()) return r;
    if (interrupted()) return std::optional<ExitStatus>();
    // Read again each time: reap opens an adopted process's pidfd anew should it be closed.
    const int pidfd = pidfd_ ? pidfd_.get() : own_pidfd.get();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, kCheckEveryMs);  // EINTR or timeout: look again either way
    } else {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

Result<Child, ProcessError> spawn(const Command& command) {
  SpawnActions sa;
  // Ignored signals survive exec; a child expects the defaults of those the host ignores for
  // itself (SIGPIPE, SIGXFSZ). SIGINT and SIGQUIT stay as this process was started with, except
  // for an interactive child, whose waiting parent ignores them only meanwhile.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  if (command.interactive)
    for (int sig : {SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t mask;
  sigemptyset(&mask);
  if (command.sigint_held) sigaddset(&mask, SIGINT);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_process_group) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  // The child's pipe ends are close-on-exec; dup2 onto 0-2 gives the child its own copy
  // without the flag, and ours close when this function returns.
  UniqueFd child_ends[3];
  UniqueFd our_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      int rc = posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return fail(os_error(rc));
    } else if (modes[i] == Stdio::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return fail(os_error(pipe.error()));
      child_ends[i] = std::move(i == 0 ? pipe->read : pipe->write);
      our_ends[i] = std::move(i == 0 ? pipe->write : pipe->read);
      int rc = posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i);
      if (rc != 0) return fail(os_error(rc));
    }
  }
  // Copied above the numbers they go to first, so that no copy lands on a descriptor still
  // to be passed; ours (close-on-exec) close when this function returns.
  const int first_free = static_cast<int>(3 + command.passed_fds.size());
  std::vector<UniqueFd> passed;
  passed.reserve(command.passed_fds.size());
  for (std::size_t i = 0; i < command.passed_fds.size(); ++i) {
    passed.emplace_back(::fcntl(command.passed_fds[i], F_DUPFD_CLOEXEC, first_free));
    if (!passed.back()) return fail(os_error(errno, "passing a descriptor"));
    int rc = posix_spawn_file_actions_adddup2(&sa.actions, passed.back().get(), static_cast<int>(3 + i));
    if (rc != 0) return fail(os_error(rc));
  }
  if (command.cwd) {
    int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str());
    if (rc != 0) return fail(os_error(rc));
  }

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    envp.reserve(command.env->size() + 1);
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = command.env ? envp.data() : environ;

  pid_t pid = 0;
  bool search = command.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv.data(), env)
                  : posix_spawn(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) return fail(os_error(rc));

  Child child(pid);
  child.stdin_pipe = std::move(our_ends[0]);
  child.stdout_pipe = std::move(our_ends[1]);
  child.stderr_pipe = std::move(our_ends[2]);
  return child;
}

Result<Output, ProcessError> run_capture(Command command, std::optional<std::string_view> input,
                                         const Interrupted& interrupted) {
  if (input) command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  auto spawned = spawn(command);
  if (!spawned) return fail(std::move(spawned).error());
  Child child = std::move(*spawned);
  // The caller waits for the answer, so the command must not outlive it: a SIGTERM that ends
  // this process while the command runs ends the command too.
  child.end_with_this_process();

  UniqueFd in = std::move(child.stdin_pipe);
  std::string_view pending = input.value_or(std::string_view());
  if (!input || pending.empty()) in.reset();  // the child reads end of input at once
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd out = std::move(child.stdout_pipe);
  UniqueFd err = std::move(child.stderr_pipe);

  Output result;
  auto abandon = [&](ProcessError e) -> Result<Output, ProcessError> {
    (void)child.kill();
    (void)child.wait();
    return fail(std::move(e));
  };

  char buf[65536];
  while (in || out || err) {
    pollfd fds[3];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in) in_at = n, fds[n++] = pollfd{in.get(), POLLOUT, 0};
    if (out) out_at = n, fds[n++] = pollfd{out.get(), POLLIN, 0};
    if (err) err_at = n, fds[n++] = pollfd{err.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), interrupted ? kCheckEveryMs : -1);
    if (ready < 0 && errno != EINTR) return abandon(os_error(errno));
    if (interrupted && interrupted()) return abandon(interrupted_error());
    if (ready <= 0) continue;

    if (in_at >= 0 && fds[in_at].revents) {
      auto w = write_some(in.get(), pending.data(), pending.size());
      if (w) {
        pending.remove_prefix(*w);
        if (pending.empty()) in.reset();
      } else if (w.error() == EPIPE) {
        in.reset();  // the child stopped reading; what it did read is its answer
      } else if (w.error() != EAGAIN) {
        return abandon(os_error(w.error(), "writing to the child"));
      }
    }
    for (auto [at, fd, sink] :
         {std::tuple{out_at, &out, &result.stdout_bytes}, std::tuple{err_at, &err, &result.stderr_bytes}}) {
      if (at < 0 || !fds[at].revents) continue;
      auto r = read_some(fd->get(), buf, sizeof buf);
      if (!r) return abandon(os_error(r.error(), "reading from the child"));
      if (*r == 0) fd->reset();
      else sink->append(buf, *r);
    }
  }

  auto waited = child.wait_interruptible(interrupted);
  if (!waited) return fail(std::move(waited).error());
  if (!waited->has_value()) return abandon(interrupted_error());
  result.status = **waited;
  return result;
}

}  // namespace quorvel::process
