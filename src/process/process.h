#pragma once
// Child processes started with posix_spawn. Every pipe is close-on-exec, so a child holds
// only its own three standard streams and never another child's pipe.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/fd.h"
#include "util/result.h"

namespace quorvel::process {

/// What a child's standard stream is connected to.
enum class Stdio { Inherit, Pipe, Null };

struct Command {
  /// Run as given when it holds a "/", else searched for in PATH.
  std::string program;
  /// Arguments after the program name.
  std::vector<std::string> args;
  /// Entries "NAME=value" replacing the whole environment; inherited when absent.
  std::optional<std::vector<std::string>> env;
  /// Working directory of the child; inherited when absent.
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  /// A program the user talks to through the terminal (the fuzzy finder, an editor): it starts
  /// with SIGINT and SIGQUIT at their defaults, although this process ignores them while it
  /// waits. Every other child keeps the dispositions this process has, so one started with
  /// SIGINT ignored (nohup, a background job) never has workers that Ctrl+C ends.
  bool interactive = false;
  /// Starts with SIGINT blocked: a Ctrl+C that comes while the child's interpreter starts waits
  /// until the child unblocks it, at a point where it can end quietly (a worker).
  bool sigint_held = false;
  /// Leads a process group of its own, which the processes it starts join: ending the child
  /// with kill_tree ends them with it.
  bool own_process_group = false;
  /// Descriptors of this process that the child gets as 3, 4, ... in this order (theirs are
  /// copies; ours stay open).
  std::vector<int> passed_fds;
};

struct ProcessError {
  enum class Kind { Os, Interrupted };
  Kind kind = Kind::Os;
  /// The errno value when kind is Os.
  int code = 0;
  std::string message;
};

/// Asked while waiting, at least every 100 ms; true stops the wait.
using Interrupted = std::function<bool()>;

/// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  /// The exit code when the child exited normally.
  std::optional<int> code() const;
  /// The signal number when a signal ended the child.
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
};

/// One started child. The owner waits for it; dropping the handle closes our pipe ends
/// but neither kills nor reaps the child.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  /// Takes a child that was never reaped off the fatal-signal list.
  ~Child();

  pid_t id() const noexcept { return pid_; }

  /// Our ends of the piped streams; empty for streams that are not piped or were taken.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  /// Sends SIGKILL (to the child with the processes it started, after take_tree_when_killed);
  /// does nothing once the child has been waited for, so a reused pid is never signalled.
  Result<Ok, ProcessError> kill();
  /// From now on kill ends the processes the child started with it (see kill_tree).
  void take_tree_when_killed() noexcept { kills_tree_ = true; }
  /// Blocks until the child has exited; a later call returns the same status.
  Result<ExitStatus, ProcessError> wait();
  /// The status when the child has exited, none while it runs; never blocks.
  Result<std::optional<ExitStatus>, ProcessError> try_wait();
  /// Whether the child has ended, or ends within `grace`; it is left unreaped. True when that
  /// cannot be watched (no pidfd).
  bool ends_within(std::chrono::milliseconds grace);
  /// Whether the child has ended, leaving it unreaped (its pid names it until it is waited
  /// for); false when that cannot be told.
  bool has_ended();
  /// Like wait, but asks `interrupted` at least every 100 ms and returns none, leaving the
  /// child running, once it says true.
  Result<std::optional<ExitStatus>, ProcessError> wait_interruptible(const Interrupted& interrupted);
  /// From now on SIGTERM or SIGHUP to this process kills and reaps the child before this
  /// process ends (see fatal_signal.h) until it is reaped through this handle. With
  /// `by_closing_input`, the child is ended by closing its piped input (which this handle must
  /// keep until the child is reaped), and killed only when that does not end it.
  void end_with_this_process(bool by_closing_input = false);

  /// A handle on a process that is not our child but whose parent leaves it unreaped until we
  /// let go of it, so that its pid names it throughout: kill signals it, and waiting watches it
  /// end, giving the status of an exit with 0 (its parent collects the real one). Fails where
  /// the system cannot watch a process that is not a child (no pidfd_open).
  static Result<Child, ProcessError> adopt(pid_t pid);
  /// Whether this handle came from adopt.
  bool adopted() const noexcept { return static_cast<bool>(pidfd_); }
  /// A handle on a child this process forked itself rather than through spawn.
  static Child forked(pid_t pid) { return Child(pid); }

 private:
  friend Result<Child, ProcessError> spawn(const Command& command);
  explicit Child(pid_t pid) : pid_(pid) {}

  Result<std::optional<ExitStatus>, ProcessError> reap(bool block);
  /// For an adopted process: whether pidfd_ watches it, opened again when it was closed under
  /// this handle; false (and the process taken as ended) once it is gone.
  bool watching();

  /// 0 for an empty handle.
  pid_t pid_ = 0;
  /// Set once waitpid has collected the child.
  std::optional<ExitStatus> status_;
  /// Listed for the fatal-signal handler: reaped only after it was taken off the list.
  bool listed_ = false;
  /// For an adopted process: readable once it has ended.
  UniqueFd pidfd_;
  /// Whether kill ends the processes the child started as well.
  bool kills_tree_ = false;
};

/// Starts the command; the child's ends of its pipes are closed in this process.
Result<Child, ProcessError> spawn(const Command& command);

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  /// Empty unless standard error was piped.
  std::string stderr_bytes;
};

/// Runs the command to its end, capturing standard output (and standard error when the
/// command pipes it). `input` is written to its standard input, which then closes; without
/// it standard input is as the command says. When `interrupted` says true the child is
/// killed and waited for, and the error kind is Interrupted.
Result<Output, ProcessError> run_capture(Command command, std::optional<std::string_view> input = std::nullopt,
                                         const Interrupted& interrupted = {});

}  // namespace quorvel::process
