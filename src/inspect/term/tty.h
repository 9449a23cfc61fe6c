#pragma once
// Taking the terminal over and giving it back: raw mode, the alternate screen, mouse
// reporting and the cursor. While the terminal is taken, SIGTERM and SIGHUP restore it before
// the process goes on to its previous disposition, so a killed inspector never leaves the
// terminal broken.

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

struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

class Tty {
 public:
  /// Takes the terminal: fails when standard output is not a terminal, or when raw mode or
  /// the set-up bytes cannot be applied (whatever was done is undone).
  static Result<std::unique_ptr<Tty>> setup();
  /// Gives the terminal back; every step is attempted, the first failure is returned.
  /// Further calls do nothing.
  Result<Ok> restore();
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  /// Where keys are read: standard input when it is a terminal, else /dev/tty.
  int input_fd() const { return input_fd_; }
  /// The size of the terminal behind standard output.
  Result<Size> size() const;
  /// Writes all bytes to standard output.
  Result<Ok> write(std::string_view bytes) const;

 private:
  Tty() = default;
  int input_fd_ = -1;
  /// Set when input_fd_ was opened here (/dev/tty) and must be closed.
  bool own_input_ = false;
  struct termios saved_ {};
  bool restored_ = true;
};

}  // namespace quorvel::inspect::term
