#include "inspect/term/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "process/fd.h"

namespace quorvel::inspect::term {
namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + process::os_error_text(errno); }

// What the guardian is told, one byte each.
constexpr char kLoading = 'L', kLoaded = 'l', kGivenBack = 'R', kTakenAgain = 'T', kQuit = 'Q';

// What the signal handlers need; written before the handlers are installed and read by them.
struct SignalState {
  std::atomic<bool> armed{false};
  int input = -1;
  int output = -1;
  Terminal terminal;
  struct termios saved {};
  struct termios raw {};
  /// Set while a job-control stop has the terminal given back.
  std::atomic<bool> given_back{false};
  std::atomic<bool> resumed{false};
  std::atomic<int> guardian{-1};
  /// The thread that reads keys and draws, and its process: a child that the project's code
  /// forks inherits the handlers, and must leave the terminal alone.
  pthread_t loop_thread{};
  pid_t owner = -1;
  struct sigaction old_term {};
  struct sigaction old_hup {};
  struct sigaction old_tstp {};
  struct sigaction old_cont {};
  struct sigaction old_crash[NSIG] {};
  bool stop_handled = false;
};
SignalState g_state;

// Whether a load is under way, and the lock under which the guardian's socket is written to
// and closed by threads (the handlers write to it without: a byte lost at the very end is
// harmless).
std::atomic<bool> g_loading{false};
std::mutex g_guardian_mu;

void tell_guardian(int fd, char what) {
  if (fd >= 0) (void)!::send(fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Async-signal-safe: write_all makes plain write calls only.
void write_text(int fd, std::string_view text) { (void)process::write_all(fd, text); }

// Async-signal-safe: the decimal digits of `n`.
void write_number(int fd, unsigned long long n) {
  char digits[24];
  std::size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  write_text(fd, std::string_view(digits + i, sizeof digits - i));
}

// What is told on the normal screen once the terminal is restored for a process that ends
// without quitting: the held output and, when a load was under way, that it ended it.
// Async-signal-safe.
void final_words(const Terminal& t, bool loading) {
  if (t.held >= 0) {
    char buf[4096];
    off_t off = 0;
    char last = '\n';
    while (static_cast<std::size_t>(off) < t.held_limit) {
      std::size_t want = std::min(sizeof buf, t.held_limit - static_cast<std::size_t>(off));
      ssize_t got = ::pread(t.held, buf, want, off);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      write_text(t.output, std::string_view(buf, static_cast<std::size_t>(got)));
      last = buf[got - 1];
      off += got;
    }
    if (last != '\n') write_text(t.output, "\n");
    struct stat st {};
    if (::fstat(t.held, &st) == 0 && st.st_size > off) {
      write_text(t.output, "[");
      write_number(t.output, static_cast<unsigned long long>(st.st_size - off));
      write_text(t.output, " more bytes of output dropped while the inspector ran]\n");
    }
  }
  if (loading) write_text(t.output, kEndedWhileLoading);
}

// The guardian: a child that waits for its parent's end. Told that the inspector quit, it ends
// quietly; when its parent is gone without a word, it restores the terminal, shows the held
// output and, when a load was under way, says so. Only async-signal-safe calls: it is a fork
// of a process with threads.
[[noreturn]] void guard(int sock, const Terminal& t, const struct termios& saved, bool loading) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) (void)sigaction(s, &dfl, nullptr);
  // Neither Ctrl+C sent to the whole group nor a stop of the group, nor writing to the terminal
  // from behind the shell's back, may keep it from restoring.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) (void)sigaction(s, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing else open: a pipe whose reader waits for its end must not wait for us.
  int keep[4] = {sock, t.input, t.output, t.held};
  int top = *std::max_element(keep, keep + 4);
  for (int fd = 0; fd <= top; ++fd)
    if (std::find(keep, keep + 4, fd) == keep + 4) ::close(fd);
  if (::close_range(static_cast<unsigned>(top) + 1, ~0U, 0) != 0)
    for (int fd = top + 1; fd < 65536; ++fd) ::close(fd);

  bool given_back = false;
  for (;;) {
    char c;
    ssize_t n = ::read(sock, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (c == kLoading) loading = true;
    if (c == kLoaded) loading = false;
    if (c == kGivenBack) given_back = true;
    if (c == kTakenAgain) given_back = false;
    // At once, not at the end of the stream: a child that the project's code forked holds our
    // socket too, and the inspector that quits waits for us.
    if (c == kQuit) ::_exit(0);
  }
  if (!given_back) {
    (void)tcsetattr(t.input, TCSAFLUSH, &saved);
    write_text(t.output, kRestoreBytes);
  }
  final_words(t, loading);
  ::_exit(0);
}

// A child that the project's code forks (without exec) would hold our end of the guardian's
// socket, and the guardian would see no end of its stream while the child lives: the child
// closes it.
void leave_the_guardian_in_a_child() {
  int fd = g_state.guardian.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Starts the guardian; our end of its socket, or -1 when it could not start (the inspector
// then runs as before, restoring on signals only).
int start_guardian(const Terminal& t, const struct termios& saved, pid_t& pid) {
  static const bool forks_leave_it = ::pthread_atfork(nullptr, nullptr, leave_the_guardian_in_a_child) == 0;
  (void)forks_leave_it;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // No fork handlers: a library that the project loaded (its threads, its locks) must not run
  // code in a child that only waits and restores.
  pid = ::_Fork();
#else
  pid = ::fork();
#endif
  if (pid == 0) {
    ::close(pair[0]);
    guard(pair[1], t, saved, g_loading.load());
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return -1;
  }
  return pair[0];
}

// The process ends without quitting: the terminal comes back, and the final words are said,
// before it goes, so that the shell waiting for it finds its terminal as it left it. The
// guardian, which could only do so once the shell may already be reading, is told to say
// nothing. Async-signal-safe.
void give_back_before_the_end() {
  if (getpid() != g_state.owner || !g_state.armed.exchange(false)) return;
  if (!g_state.given_back.load()) {
    tcsetattr(g_state.input, TCSAFLUSH, &g_state.saved);
    write_text(g_state.output, kRestoreBytes);
  }
  final_words(g_state.terminal, g_loading.load());
  tell_guardian(g_state.guardian.load(), kQuit);
}

void on_fatal_signal(int sig) {
  int saved_errno = errno;
  give_back_before_the_end();
  sigaction(sig, sig == SIGTERM ? &g_state.old_term : &g_state.old_hup, nullptr);
  errno = saved_errno;
  raise(sig);
}

// The signals of a crash (a fault in an extension module, abort): whatever handled them before
// handles them after the terminal is back.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_crash(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (getpid() == g_state.owner && g_state.armed.load()) {
    give_back_before_the_end();
    // What a previous handler says of the crash (faulthandler's traceback) goes to the screen,
    // not to the held output that has been shown already.
    dup2(g_state.output, STDOUT_FILENO);
    dup2(g_state.output, STDERR_FILENO);
  }
  sigaction(sig, &g_state.old_crash[sig], nullptr);
  errno = saved_errno;
  // A fault of the instruction comes again on return, now to the previous disposition; a signal
  // that was sent (abort's, kill's) is sent anew.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void on_stop(int);

void install_stop_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
}

// A job-control stop: the shell gets its terminal as it left it, and the stop goes ahead.
void on_stop(int) {
  int saved_errno = errno;
  if (getpid() == g_state.owner && g_state.armed.load() && !g_state.given_back.exchange(true)) {
    tcsetattr(g_state.input, TCSAFLUSH, &g_state.saved);
    write_text(g_state.output, kRestoreBytes);
    tell_guardian(g_state.guardian.load(), kGivenBack);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Here again after SIGCONT, whose handler has taken the terminal back.
  if (g_state.armed.load()) install_stop_handler();
  errno = saved_errno;
}

// A resume, after our own stop or a SIGSTOP: once in the foreground, the terminal is put back
// into the inspector's mode (the shell has set its own meanwhile) and the screen is drawn anew.
// Async-signal-safe.
void take_again_in_foreground() {
  if (getpid() != g_state.owner || !g_state.armed.load() || tcgetpgrp(g_state.output) != getpgrp()) return;
  tcsetattr(g_state.input, TCSAFLUSH, &g_state.raw);
  if (g_state.given_back.exchange(false)) {
    write_text(g_state.output, kSetupBytes);
    tell_guardian(g_state.guardian.load(), kTakenAgain);
  }
  g_state.resumed = true;
}

void on_cont(int) {
  int saved_errno = errno;
  take_again_in_foreground();
  // The read of keys blocked in the loop's thread returns only when the signal is handled
  // there; another thread may have taken it.
  if (getpid() == g_state.owner && g_state.armed.load() && !pthread_equal(pthread_self(), g_state.loop_thread))
    pthread_kill(g_state.loop_thread, SIGCONT);
  errno = saved_errno;
}

void arm_signal_restore(const Terminal& t, const struct termios& saved, const struct termios& raw) {
  g_state.input = t.input;
  g_state.output = t.output;
  g_state.saved = saved;
  g_state.raw = raw;
  g_state.terminal = t;
  g_state.given_back = false;
  g_state.loop_thread = pthread_self();
  g_state.owner = getpid();
  struct sigaction crash {};
  crash.sa_sigaction = on_crash;
  crash.sa_flags = SA_SIGINFO;
  sigemptyset(&crash.sa_mask);
  for (int sig : kCrashSignals) sigaction(sig, &crash, &g_state.old_crash[sig]);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, &g_state.old_term);
  sigaction(SIGHUP, &sa, &g_state.old_hup);
  // A program started with job control off (SIGTSTP ignored) is never stopped: left as it is.
  sigaction(SIGTSTP, nullptr, &g_state.old_tstp);
  g_state.stop_handled = g_state.old_tstp.sa_handler == SIG_DFL;
  if (g_state.stop_handled) install_stop_handler();
  struct sigaction cont {};
  cont.sa_handler = on_cont;
  sigemptyset(&cont.sa_mask);
  // No SA_RESTART: a read of keys that the resume interrupts returns, so the screen is drawn
  // at once instead of after the next key.
  sigaction(SIGCONT, &cont, &g_state.old_cont);
  g_state.armed = true;
}

void disarm_signal_restore() {
  if (!g_state.armed.exchange(false)) return;
  sigaction(SIGTERM, &g_state.old_term, nullptr);
  sigaction(SIGHUP, &g_state.old_hup, nullptr);
  if (g_state.stop_handled) sigaction(SIGTSTP, &g_state.old_tstp, nullptr);
  sigaction(SIGCONT, &g_state.old_cont, nullptr);
  for (int sig : kCrashSignals) sigaction(sig, &g_state.old_crash[sig], nullptr);
}

}  // namespace

Result<std::unique_ptr<Tty>> Tty::setup(const Terminal& terminal) {
  if (isatty(terminal.output) != 1) return fail(std::string(kNotATerminal));
  std::unique_ptr<Tty> tty(new Tty());
  tty->terminal_ = terminal;
  if (tcgetattr(terminal.input, &tty->saved_) != 0) return fail(os_error("cannot read terminal mode"));
  struct termios raw = tty->saved_;
  // Ctrl+C arrives as a key: ISIG is off with the rest of the cooked processing.
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Started before the mode changes, so that no moment is left unguarded.
  {
    std::lock_guard lock(g_guardian_mu);
    tty->guardian_ = start_guardian(terminal, tty->saved_, tty->guardian_pid_);
    g_state.guardian = tty->guardian_;
  }
  tty->restored_ = false;
  if (tcsetattr(terminal.input, TCSAFLUSH, &raw) != 0) {
    auto err = os_error("cannot enable raw mode");
    (void)tty->restore();
    return fail(err);
  }
  arm_signal_restore(terminal, tty->saved_, raw);
  if (!process::write_all(terminal.output, kSetupBytes)) {
    auto err = os_error("cannot write to the terminal");
    (void)tty->restore();
    return fail(err);
  }
  return tty;
}

Result<Ok> Tty::restore() {
  if (restored_) return Ok{};
  restored_ = true;
  bool given_back = g_state.given_back.load();
  disarm_signal_restore();
  std::string first_error;
  if (tcsetattr(terminal_.input, TCSAFLUSH, &saved_) != 0) first_error = os_error("cannot leave raw mode");
  if (!given_back && !process::write_all(terminal_.output, kRestoreBytes) && first_error.empty())
    first_error = os_error("cannot write to the terminal");
  g_state.given_back = false;
  {
    std::lock_guard lock(g_guardian_mu);
    tell_guardian(guardian_, kQuit);
    if (guardian_ >= 0) ::close(guardian_);
    guardian_ = -1;
    g_state.guardian = -1;
  }
  if (guardian_pid_ > 0) {
    while (::waitpid(guardian_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guardian_pid_ = -1;
  }
  if (!first_error.empty()) return fail(first_error);
  return Ok{};
}

Tty::~Tty() { (void)restore(); }

void Tty::set_loading(bool loading) {
  std::lock_guard lock(g_guardian_mu);
  g_loading = loading;
  tell_guardian(g_state.guardian.load(), loading ? kLoading : kLoaded);
}

bool Tty::take_resumed() { return g_state.resumed.exchange(false); }

bool Tty::given_back() {
  // A job continued in the background and then brought to the foreground by `fg` gets no
  // SIGCONT: the shell only hands it the terminal.
  if (g_state.given_back.load()) take_again_in_foreground();
  return g_state.given_back.load();
}

Result<Size> Tty::size() const {
  struct winsize ws {};
  if (ioctl(terminal_.output, TIOCGWINSZ, &ws) != 0) return fail(os_error("cannot read the terminal size"));
  return Size{ws.ws_col, ws.ws_row};
}

Result<Ok> Tty::write(std::string_view bytes) const {
  if (!process::write_all(terminal_.output, bytes)) return fail(os_error("cannot write to the terminal"));
  return Ok{};
}

}  // namespace quorvel::inspect::term
