#pragma once
// Taking the terminal over and giving it back: raw mode, the alternate screen, mouse
// reporting and the cursor. However the process ends, the terminal comes back: SIGTERM and
// SIGHUP, and the signals of a crash (abort, a fault in an extension module), restore it before
// the process goes on to its previous disposition; a guardian process restores it when this one
// is gone without a word (SIGKILL, an exit below Python). A job-control stop gives the terminal
// back; the resume takes it again.

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace quorvel::inspect::term {

/// Written after raw mode is on: alternate screen, mouse reporting (presses, drags, all
/// motion, extended and SGR encodings), cursor hidden.
inline constexpr std::string_view kSetupBytes =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?25l";
/// Leaves the alternate screen, turns the same mouse reporting off, shows the cursor.
inline constexpr std::string_view kRestoreBytes =
    "\x1b[?1049l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1015l\x1b[?1006l\x1b[?25h";

/// The text when standard output is not a terminal.
inline constexpr std::string_view kNotATerminal =
    "quorvel inspect needs an interactive terminal, but stdout is redirected. Run it directly in a "
    "terminal, or use `quorvel query` for output you can pipe.";

/// What the guardian says on the normal screen when the process ended while it loaded the
/// project's Python code.
inline constexpr std::string_view kEndedWhileLoading =
    "error: quorvel inspect ended while it loaded the project's conftest.py files, fixture modules and plugins\n";

/// The descriptors the inspector draws and reads through; none of them is closed here.
struct Terminal {
  /// Where keys are read.
  int input = -1;
  /// Where frames are written; a terminal.
  int output = -1;
  /// A file of output held while the inspector runs, shown (up to `held_limit` bytes) after
  /// the terminal is restored when the process ends without giving it back; -1 for none.
  int held = -1;
  std::size_t held_limit = 0;
};

struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

class Tty {
 public:
  /// Takes the terminal: fails when the output is not a terminal, or when raw mode or the
  /// set-up bytes cannot be applied (whatever was done is undone).
  static Result<std::unique_ptr<Tty>> setup(const Terminal& terminal);
  /// Gives the terminal back; every step is attempted, the first failure is returned.
  /// Further calls do nothing.
  Result<Ok> restore();
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  /// Tells the guardian whether the project's Python code is being loaded, so that a process
  /// that ends meanwhile is told as the load's failure. Any thread; kept across set-ups.
  static void set_loading(bool loading);
  /// True once after the process was resumed from a job-control stop with the terminal taken
  /// again: the whole screen must be drawn anew.
  static bool take_resumed();
  /// True while a job-control stop has given the terminal back and no resume in the
  /// foreground has taken it again (the process was continued in the background): nothing
  /// is drawn meanwhile. Takes the terminal again once the process is in the foreground.
  static bool given_back();

  int input_fd() const { return terminal_.input; }
  /// The size of the terminal written to.
  Result<Size> size() const;
  /// Writes all bytes to the terminal.
  Result<Ok> write(std::string_view bytes) const;

 private:
  Tty() = default;
  Terminal terminal_;
  struct termios saved_ {};
  bool restored_ = true;
  /// Our end of the guardian's socket, and its pid; -1 when it could not start.
  int guardian_ = -1;
  pid_t guardian_pid_ = -1;
};

}  // namespace quorvel::inspect::term
