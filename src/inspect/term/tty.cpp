#include "inspect/term/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "process/fd.h"

namespace quorvel::inspect::term {
namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + process::os_error_text(errno); }

// What the signal handler needs to give the terminal back; written before the handlers are
// installed and read only by them.
struct SignalRestore {
  std::atomic<bool> armed{false};
  int fd = -1;
  struct termios saved {};
  struct sigaction old_term {};
  struct sigaction old_hup {};
};
SignalRestore g_restore;

void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if (g_restore.armed.exchange(false)) {
    tcsetattr(g_restore.fd, TCSAFLUSH, &g_restore.saved);
    (void)!::write(STDOUT_FILENO, kRestoreBytes.data(), kRestoreBytes.size());
  }
  sigaction(sig, sig == SIGTERM ? &g_restore.old_term : &g_restore.old_hup, nullptr);
  errno = saved_errno;
  raise(sig);
}

void arm_signal_restore(int fd, const struct termios& saved) {
  g_restore.fd = fd;
  g_restore.saved = saved;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, &g_restore.old_term);
  sigaction(SIGHUP, &sa, &g_restore.old_hup);
  g_restore.armed = true;
}

void disarm_signal_restore() {
  if (!g_restore.armed.exchange(false)) return;
  sigaction(SIGTERM, &g_restore.old_term, nullptr);
  sigaction(SIGHUP, &g_restore.old_hup, nullptr);
}

}  // namespace

Result<std::unique_ptr<Tty>> Tty::setup() {
  if (isatty(STDOUT_FILENO) != 1) return fail(std::string(kNotATerminal));
  std::unique_ptr<Tty> tty(new Tty());
  if (isatty(STDIN_FILENO) == 1) {
    tty->input_fd_ = STDIN_FILENO;
  } else {
    tty->input_fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty->input_fd_ < 0) return fail(os_error("cannot open /dev/tty"));
    tty->own_input_ = true;
  }
  if (tcgetattr(tty->input_fd_, &tty->saved_) != 0) return fail(os_error("cannot read terminal mode"));
  struct termios raw = tty->saved_;
  // Ctrl+C arrives as a key: ISIG is off with the rest of the cooked processing.
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(tty->input_fd_, TCSAFLUSH, &raw) != 0) return fail(os_error("cannot enable raw mode"));
  tty->restored_ = false;
  arm_signal_restore(tty->input_fd_, tty->saved_);
  if (!process::write_all(STDOUT_FILENO, kSetupBytes)) {
    auto err = os_error("cannot write to the terminal");
    (void)tty->restore();
    return fail(err);
  }
  return tty;
}

Result<Ok> Tty::restore() {
  if (restored_) return Ok{};
  restored_ = true;
  disarm_signal_restore();
  std::string first_error;
  if (tcsetattr(input_fd_, TCSAFLUSH, &saved_) != 0) first_error = os_error("cannot leave raw mode");
  if (!process::write_all(STDOUT_FILENO, kRestoreBytes) && first_error.empty())
    first_error = os_error("cannot write to the terminal");
  if (own_input_) {
    ::close(input_fd_);
    own_input_ = false;
  }
  if (!first_error.empty()) return fail(first_error);
  return Ok{};
}

Tty::~Tty() { (void)restore(); }

Result<Size> Tty::size() const {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return fail(os_error("cannot read the terminal size"));
  return Size{ws.ws_col, ws.ws_row};
}

Result<Ok> Tty::write(std::string_view bytes) const {
  if (!process::write_all(STDOUT_FILENO, bytes)) return fail(os_error("cannot write to the terminal"));
  return Ok{};
}

}  // namespace quorvel::inspect::term
