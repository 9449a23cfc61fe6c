#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/fd.h"
#include "process/inherited_state.h"
#include "process/parent_watch.h"
#include "process/pipe_io.h"
#include "process/process.h"

using namespace quorvel::process;

namespace {

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// True when waitpid no longer knows the pid: the child was reaped and left no zombie.
bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// In a process of its own (forked from this one): starts `command`, lists it to end with that
// process (by closing its input when asked), then raises `signo`. The child's pid; `status` is
// how that process ended.
pid_t list_child_then_die(const Command& command, bool by_closing_input, int signo, int& status) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t helper = ::fork();
  if (helper < 0) return 0;
  if (helper == 0) {
    ::close(fds[0]);
    auto child = spawn(command);
    if (!child.ok()) ::_exit(1);
    child->end_with_this_process(by_closing_input);
    pid_t grandchild = child->id();
    if (::write(fds[1], &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(1);
    ::raise(signo);
    ::_exit(2);
  }
  ::close(fds[1]);
  pid_t grandchild = 0;
  if (::read(fds[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) grandchild = 0;
  ::close(fds[0]);
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  return grandchild;
}

}  // namespace

TEST(Process, RunCaptureStreams) {
  std::string big(1 << 20, 'x');  // larger than both pipe buffers together
  std::string cwd = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* name;
    Command command;
    std::optional<std::string> input;
    std::string out;
    std::string err;
    int code;
  };
  Command errs = sh("echo out; echo err >&2; exit 3");
  errs.stderr_mode = Stdio::Pipe;
  Command env;
  env.program = "sh";  // searched in PATH
  env.args = {"-c", "printf %s \"$ONLY\"; printf %s \"$HOME\""};
  env.env = std::vector<std::string>{"ONLY=here"};
  Command dir = sh("pwd -P");
  dir.cwd = cwd;
  Command null_in;
  null_in.program = "/bin/cat";
  null_in.stdin_mode = Stdio::Null;
  Command cat;
  cat.program = "/bin/cat";
  Case cases[] = {
      {"stderr piped apart", errs, std::nullopt, "out\n", "err\n", 3},
      {"environment replaced", env, std::nullopt, "here", "", 0},
      {"working directory", dir, std::nullopt, std::filesystem::canonical(cwd).string() + "\n", "", 0},
      {"null input is at end", null_in, std::nullopt, "", "", 0},
      {"input fed while output is read", cat, big, big, "", 0},
      {"empty input", cat, std::string(), "", "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_capture(c.command, c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(c.out, r->stdout_bytes);
    EXPECT_EQ(c.err, r->stderr_bytes);
    EXPECT_EQ(c.code, r->status.code());
  }
}

TEST(Process, SpawnFailures) {
  Command missing;
  missing.program = "/nonexistent/program";
  auto r = spawn(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ENOENT, r.error().code);
  EXPECT_EQ(ProcessError::Kind::Os, r.error().kind);

  Command bad_dir = sh("true");
  bad_dir.cwd = "/nonexistent/dir";
  EXPECT_FALSE(spawn(bad_dir).ok());
}

TEST(Process, KillThenWaitLeavesNoZombie) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"30"};
  auto child = spawn(c);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->id();
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(SIGKILL, status->signal());
  EXPECT_FALSE(status->code().has_value());
  EXPECT_TRUE(reaped(pid));
  // After the reap the pid may belong to someone else: a kill must not reach it.
  EXPECT_TRUE(child->kill().ok());
  EXPECT_EQ(SIGKILL, child->wait()->signal());
}

TEST(Process, ListedChildrenDieWithTheProcessOnSigtermOrSighup) {
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  // A listed child is waited for through its handle as any other.
  auto listed = spawn(sleeper);
  ASSERT_TRUE(listed.ok());
  pid_t pid = listed->id();
  listed->end_with_this_process();
  EXPECT_FALSE(listed->try_wait()->has_value());
  ASSERT_TRUE(listed->kill().ok());
  EXPECT_EQ(SIGKILL, listed->wait()->signal());
  EXPECT_TRUE(reaped(pid));

  for (int signo : {SIGTERM, SIGHUP}) {
    // A process of its own lists a child and gets the signal: it must take the child along.
    int status = 0;
    pid_t grandchild = list_child_then_die(sleeper, false, signo, status);
    EXPECT_TRUE(WIFSIGNALED(status)) << signo;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(signo, WTERMSIG(status));
    }
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(-1, ::kill(grandchild, 0)) << "the child outlived its parent";
    if (::kill(grandchild, 0) == 0) ::kill(grandchild, SIGKILL);
  }
}

TEST(Process, AChildListedByItsInputIsEndedByClosingItNotKilled) {
  char dir[] = "/tmp/quorvel-fatal-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string marker = std::string(dir) + "/closed";
  // It notes that its input ended, which a killed child never would.
  Command reader = sh("read _; echo closed > '" + marker + "'");
  reader.stdin_mode = Stdio::Pipe;
  int status = 0;
  pid_t grandchild = list_child_then_die(reader, true, SIGTERM, status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(-1, ::kill(grandchild, 0)) << "the child outlived its parent";
  std::ifstream noted(marker);
  std::string text;
  std::getline(noted, text);
  EXPECT_EQ("closed", text);
  std::filesystem::remove_all(dir);
}

TEST(Process, InterruptibleWait) {
  auto quick = spawn(sh("exit 7"));
  ASSERT_TRUE(quick.ok());
  auto done = quick->wait_interruptible([] { return false; });
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(7, (*done)->code());

  // A child that would outlive the test: only the callback can end the wait.
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto slow = spawn(sleeper);
  ASSERT_TRUE(slow.ok());
  int asked = 0;
  auto stopped = slow->wait_interruptible([&] { return ++asked == 3; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(3, asked);
  EXPECT_FALSE(slow->try_wait()->has_value());
  ASSERT_TRUE(slow->kill().ok());
  EXPECT_TRUE(slow->wait().ok());

  int calls = 0;
  auto captured = run_capture(sleeper, std::nullopt, [&] { return ++calls == 2; });
  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(ProcessError::Kind::Interrupted, captured.error().kind);
}

TEST(Process, PipesAreNotInheritedByLaterChildren) {
  // The first child copies its input to its output until end of input.
  Command cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = Stdio::Pipe;
  cat.stdout_mode = Stdio::Pipe;
  auto first = spawn(cat);
  ASSERT_TRUE(first.ok());

  // Started while we hold the first child's input: it must not get a copy of it.
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  sleeper.stdin_mode = Stdio::Null;
  auto second = spawn(sleeper);
  ASSERT_TRUE(second.ok());

  first->stdin_pipe.reset();
  int polls = 0;
  // Ten seconds of grace: past that the input is held open elsewhere and the test fails
  // instead of hanging.
  auto status = first->wait_interruptible([&] { return ++polls > 100; });
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value()) << "the first child never saw end of input";
  EXPECT_EQ(0, (*status)->code());
  EXPECT_FALSE(second->try_wait()->has_value());

  (void)second->kill();
  (void)second->wait();
  (void)first->kill();  // only reached when the test already failed
  (void)first->wait();
}

TEST(Process, AForkedChildLetsGoOfTheRunsPipesAndKeepsEveryOtherDescriptor) {
  // A child that ends at the end of its input, which a fork's child of this process (as a
  // test's code makes one) must not keep from it.
  Command cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = Stdio::Pipe;
  cat.stdout_mode = Stdio::Null;
  auto first = spawn(cat);
  ASSERT_TRUE(first.ok());
  const int ours = first->stdin_pipe.get();
  // The test's own pipe; and a pipe of the run whose number the test pointed at a file of its own.
  int own[2];
  ASSERT_EQ(0, ::pipe(own));
  auto taken = make_pipe();
  ASSERT_TRUE(taken.ok());
  const int file = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(taken->write.get(), ::dup2(file, taken->write.get()));
  struct stat null_st {};
  struct stat file_st {};
  ASSERT_EQ(0, ::stat("/dev/null", &null_st));
  ASSERT_EQ(0, ::fstat(file, &file_st));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat st {};
    int code = 0;
    if (::fstat(ours, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) code |= 1;
    if (::fstat(own[1], &st) != 0 || !S_ISFIFO(st.st_mode)) code |= 2;
    if (::fstat(taken->write.get(), &st) != 0 || st.st_ino != file_st.st_ino) code |= 4;
    char byte;
    (void)::read(own[0], &byte, 1);  // lives on until the parent is done
    ::_exit(code);
  }
  first->stdin_pipe.reset();
  int polls = 0;
  auto status = first->wait_interruptible([&] { return ++polls > 100; });
  EXPECT_TRUE(status.ok() && status->has_value()) << "the forked child kept the first child's input open";
  ASSERT_EQ(1, ::write(own[1], "x", 1));
  int child_status = 0;
  ASSERT_EQ(child, ::waitpid(child, &child_status, 0));
  EXPECT_EQ(0, WEXITSTATUS(child_status))
      << "1: the run's pipe kept, 2: the test's own pipe lost, 4: the test's file lost";
  ::close(own[0]);
  ::close(own[1]);
  ::close(file);
  (void)first->kill();
  (void)first->wait();
}

TEST(Process, AForkWhileAnotherThreadMakesPipesLeavesNoneOfThemOpenInTheChild) {
  // A test's thread forks while the run's threads make pipes: between the pipe's creation and its
  // marking as parent-only, a fork used to leave both ends open in the child. Making a pipe is
  // mostly that window, so a few hundred forks meet it many times over.
  constexpr int kLimit = 1024;
  struct stat st {};
  std::vector<bool> before(kLimit);  // the pipes open before: the test's, not the run's
  for (int fd = 3; fd < kLimit; ++fd) before[fd] = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop.load()) (void)make_pipe();
  });
  int leaked = 0;
  for (int i = 0; i < 300 && leaked == 0; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int open_pipes = 0;
      for (int fd = 3; fd < kLimit; ++fd) {
        struct stat in_child {};
        if (!before[fd] && ::fstat(fd, &in_child) == 0 && S_ISFIFO(in_child.st_mode)) ++open_pipes;
      }
      ::_exit(open_pipes);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    leaked = WEXITSTATUS(status);
  }
  stop.store(true);
  maker.join();
  EXPECT_EQ(0, leaked) << "a child kept this many ends of the run's pipes";
}

namespace {

std::atomic<int> g_forks_from_handler{0};

void fork_from_handler(int) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) (void)::waitpid(child, nullptr, 0);
  g_forks_from_handler.fetch_add(1);
}

}  // namespace

TEST(Process, AForkByTheThreadThatIsMakingAPipeDoesNotWaitForItself) {
  // A signal handler that forks on the thread that is making a pipe: the fork must not wait for
  // the pipe's marking, which that thread alone can finish. Run apart, so a deadlock is a
  // failure rather than a hang.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    struct sigaction action {};
    action.sa_handler = fork_from_handler;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> stop{false};
    std::thread maker([&] {
      while (!stop.load()) (void)make_pipe();
    });
    for (int i = 1; i <= 200; ++i) {
      ::pthread_kill(maker.native_handle(), SIGUSR1);
      while (g_forks_from_handler.load() < i) std::this_thread::yield();
    }
    stop.store(true);
    maker.join();
    ::_exit(0);
  }
  int status = 0;
  for (int polls = 0; polls < 600 && ::waitpid(helper, &status, WNOHANG) == 0; ++polls) ::usleep(50'000);
  if (!reaped(helper)) {
    ::kill(helper, SIGKILL);
    (void)::waitpid(helper, &status, 0);
    FAIL() << "a fork from the thread making a pipe waited for itself";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Process, PassedDescriptorsArriveInOrderFromThree) {
  // Two pipes whose write ends are passed in the opposite order of their numbers, the first
  // one onto the number the second one has here: each must still reach its own slot.
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_TRUE(a.ok() && b.ok());
  Command c = sh("echo to-three >&3; echo to-four >&4");
  c.passed_fds = {b->write.get(), a->write.get()};
  auto child = spawn(c);
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(0, child->wait()->code());
  a->write.reset();
  b->write.reset();
  auto read_all = [](UniqueFd& fd) {
    std::string text;
    char buf[64];
    for (;;) {
      auto got = read_some(fd.get(), buf, sizeof buf);
      if (!got || *got == 0) return text;
      text.append(buf, *got);
    }
  };
  EXPECT_EQ("to-three\n", read_all(b->read));
  EXPECT_EQ("to-four\n", read_all(a->read));
}

// A process that is not our child: a shell's background job, which the shell (kept waiting
// on its input) does not reap, as a forked worker's starter does not.
struct ShellJob {
  Child shell;
  pid_t job = 0;
};

std::optional<ShellJob> start_shell_job() {
  Command c = sh("sleep 30 & echo $!; read _; exit 0");
  c.stdin_mode = Stdio::Pipe;
  c.stdout_mode = Stdio::Pipe;
  auto shell = spawn(c);
  if (!shell) return std::nullopt;
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto got = read_some(shell->stdout_pipe.get(), &ch, 1);
    if (!got || *got != 1) return std::nullopt;
    line += ch;
  }
  return ShellJob{std::move(*shell), std::stoi(line)};
}

// The job was killed: its shell reads the end of its input and ends well.
void end_shell(ShellJob& started) {
  started.shell.stdin_pipe.reset();
  EXPECT_EQ(0, started.shell.wait()->code());
}

TEST(Process, AnAdoptedProcessIsKilledAndWaitedForThroughItsHandle) {
  auto started = start_shell_job();
  ASSERT_TRUE(started);
  auto adopted = Child::adopt(started->job);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message;
  EXPECT_TRUE(adopted->adopted());
  EXPECT_FALSE(adopted->try_wait()->has_value());

  ASSERT_TRUE(adopted->kill().ok());
  int polls = 0;
  auto ended = adopted->wait_interruptible([&] { return ++polls > 100; });
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->has_value()) << "the adopted process was not seen to end";
  EXPECT_TRUE(adopted->wait().ok());

  end_shell(*started);
  EXPECT_FALSE(Child::adopt(0).ok());
}

// A test in this process may close every descriptor it did not open, an adopted process's
// pidfd among them, whose number the next pipe then takes: that pipe's quiet is not the process's.
TEST(Process, AnAdoptedProcessWhosePidfdWasClosedUnderItIsStillSeenToEnd) {
  auto started = start_shell_job();
  ASSERT_TRUE(started);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  auto adopted = Child::adopt(started->job);
  ASSERT_TRUE(adopted.ok()) << adopted.error().message;
  ::close(lowest_free);  // its pidfd
  auto quiet = make_pipe();
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(quiet->read.get() == lowest_free || quiet->write.get() == lowest_free);

  EXPECT_FALSE(adopted->has_ended());
  ASSERT_TRUE(adopted->kill().ok());
  int polls = 0;
  auto ended = adopted->wait_interruptible([&] { return ++polls > 100; });
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->has_value()) << "the adopted process was not seen to end";
  EXPECT_TRUE(adopted->has_ended());

  end_shell(*started);
}

// A process that watches its parent (B, in a group of its own, with D in its group and C in a
// session of its own) is killed with both once its parent A ends, though no thread of it but
// the watch's ever runs again. This test takes the orphans in, to see how each ended.
TEST(ParentWatch, TheEndOfTheParentKillsTheProcessWithWhatItStarted) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pid_t watcher = ::fork();
    if (watcher == 0) {
      ::setpgid(0, 0);
      pid_t pids[3] = {::getpid(), 0, 0};
      for (int i = 1; i < 3; ++i) {
        pids[i] = ::fork();
        if (pids[i] == 0) {
          if (i == 2) ::setsid();
          for (;;) ::pause();
        }
      }
      if (!end_with_parent()) ::_exit(3);
      if (::write(fds[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) ::_exit(4);
      for (;;) ::pause();
    }
    for (;;) ::pause();  // until killed
  }
  ::close(fds[1]);
  pid_t pids[3] = {};
  ssize_t got = ::read(fds[0], pids, sizeof pids);
  ::close(fds[0]);
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids));
  for (pid_t pid : pids) {
    bool ended = false;
    for (int tries = 0; tries < 1000 && !ended; ++tries) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "process " << pid << " outlived its parent's end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, ChildGetsDefaultSigpipe) {
  // The host ignores SIGPIPE; a child that inherited that would loop on a closed pipe.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = run_capture(sh("grep SigIgn /proc/self/status"));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r.ok());
  auto hex = r->stdout_bytes.substr(r->stdout_bytes.find(':') + 1);
  unsigned long long ignored = std::strtoull(hex.c_str(), nullptr, 16);
  EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1)));
}

TEST(Process, OnlyAnInteractiveChildResetsIgnoredInterrupts) {
  // A parent waiting on an interactive child ignores SIGINT and SIGQUIT; that child must not.
  // Any other child (a worker) keeps them ignored, as this process was started with them.
  for (bool interactive : {true, false}) {
    auto old_int = ::signal(SIGINT, SIG_IGN);
    auto old_quit = ::signal(SIGQUIT, SIG_IGN);
    Command command = sh("grep SigIgn /proc/self/status");
    command.interactive = interactive;
    auto r = run_capture(command);
    ::signal(SIGINT, old_int);
    ::signal(SIGQUIT, old_quit);
    ASSERT_TRUE(r.ok());
    auto hex = r->stdout_bytes.substr(r->stdout_bytes.find(':') + 1);
    unsigned long long ignored = std::strtoull(hex.c_str(), nullptr, 16);
    for (int sig : {SIGINT, SIGQUIT})
      EXPECT_EQ(!interactive, (ignored & (1ull << (sig - 1))) != 0) << sig << " interactive=" << interactive;
  }
}

TEST(BufferedWriter, HoldsBytesUntilFlushAndReportsBrokenPipe) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  ::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK);
  BufferedWriter w(std::move(pipe->write), 8);
  char buf[64];

  ASSERT_TRUE(w.write("abc").ok());
  EXPECT_EQ(-1, ::read(pipe->read.get(), buf, sizeof buf));  // nothing sent yet
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(3, ::read(pipe->read.get(), buf, sizeof buf));

  ASSERT_TRUE(w.write("0123456789").ok());  // longer than the buffer: sent at once
  EXPECT_EQ(10, ::read(pipe->read.get(), buf, sizeof buf));

  // With SIGPIPE at its default a broken pipe would end this test process.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  pipe->read.reset();
  ASSERT_TRUE(w.write("x").ok());
  auto flushed = w.flush();
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(flushed.ok());
}

TEST(BufferedWriter, APipeClosedUnderItsOwnerLeavesTheFileThatTookItsNumberAlone) {
  // As a test run in this process does: it closes the run's descriptors, and a file it opens then
  // takes the number of the pipe's end.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  const int number = pipe->write.get();
  auto writer = std::make_unique<BufferedWriter>(std::move(pipe->write), 8);
  ::close(number);
  const auto taken = std::filesystem::temp_directory_path() / ("quorvel-took-" + std::to_string(::getpid()));
  const int other = ::open(taken.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_EQ(number, other);
  // Nothing is written into the file in the pipe's name, and it stays open when the writer goes.
  ASSERT_TRUE(writer->write("task").ok());
  EXPECT_FALSE(writer->flush().ok());
  writer.reset();
  EXPECT_NE(-1, ::fcntl(other, F_GETFD));
  struct stat st {};
  ASSERT_EQ(0, ::stat(taken.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  ::close(other);
  std::filesystem::remove(taken);
  // A descriptor closed under its owner and taken by no one is not closed again either.
  UniqueFd lone(::dup(STDOUT_FILENO));
  ::close(lone.get());
  EXPECT_FALSE(lone.names_its_file());
  lone.reset();
}

TEST(BufferedReader, APipeClosedUnderItsOwnerIsNotReadThroughTheFileThatTookItsNumber) {
  // A test run in this process closes the run's pipe, and a pipe of its own takes the number:
  // holding bytes, they are not the reader's; holding none, the reader must not wait on it.
  for (bool holds_bytes : {true, false}) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.ok());
    const int number = pipe->read.get();
    BufferedReader reader(std::move(pipe->read), 64);
    int theirs[2];
    ASSERT_EQ(0, ::pipe2(theirs, O_CLOEXEC));
    ASSERT_EQ(number, ::dup2(theirs[0], number));
    if (holds_bytes) {
      ASSERT_EQ(6, ::write(theirs[1], "theirs", 6));
    }
    auto filled = std::async(std::launch::async, [&] { return reader.fill().ok(); });
    const bool returned = filled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      ASSERT_EQ(1, ::write(theirs[1], "x", 1));  // lets the read go
    }
    EXPECT_TRUE(returned) << holds_bytes;
    EXPECT_FALSE(filled.get()) << holds_bytes;
    char buf[16];
    ::fcntl(theirs[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(holds_bytes ? 6 : -1, ::read(theirs[0], buf, sizeof buf)) << holds_bytes;
    ::close(number);
    ::close(theirs[0]);
    ::close(theirs[1]);
  }
}

TEST(InheritedState, EveryChangeAChildWouldSeeMakesItDiffer) {
  const InheritedState before = capture_inherited_state();
  ASSERT_FALSE(before.env.empty());
  ASSERT_FALSE(before.cwd.empty());
  EXPECT_EQ(before, capture_inherited_state());

  const std::string cwd = before.cwd;
  const std::string elsewhere = std::filesystem::temp_directory_path().string();
  int inheritable = -1;
  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  const Case cases[] = {
      {"a variable set", [] { ::setenv("QUORVEL_INHERITED_TEST", "1", 1); },
       [] { ::unsetenv("QUORVEL_INHERITED_TEST"); }},
      {"another directory", [&] { ASSERT_EQ(0, ::chdir(elsewhere.c_str())); },
       [&] { ASSERT_EQ(0, ::chdir(cwd.c_str())); }},
      {"another file mode mask", [] { ::umask(::umask(0) ^ 07); }, [] { ::umask(::umask(0) ^ 07); }},
      {"a signal ignored", [] { ::signal(SIGUSR2, SIG_IGN); }, [] { ::signal(SIGUSR2, SIG_DFL); }},
      {"a descriptor a child keeps", [&] { inheritable = ::open("/dev/null", O_RDONLY); },
       [&] { ::close(inheritable); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_NE(before, capture_inherited_state()) << c.name;
    c.undo();
    EXPECT_EQ(before, capture_inherited_state()) << c.name;
  }
}
