#pragma once
// While a program the user talks to through the terminal runs (the fuzzy finder, an editor), it
// owns the terminal: Ctrl+C and Ctrl+\ are its keys, and they reach the whole foreground group.

#include <signal.h>

namespace quorvel::process {

/// Ignores SIGINT and SIGQUIT for its lifetime, as system(3) does while it waits, so that a
/// Ctrl+C meant for the child does not end this process (with a traceback once the wait returns).
/// Start the child with `Command::interactive` so that it gets the defaults back.
class IgnoreInteractiveSignals {
 public:
  IgnoreInteractiveSignals();
  ~IgnoreInteractiveSignals();
  IgnoreInteractiveSignals(const IgnoreInteractiveSignals&) = delete;
  IgnoreInteractiveSignals& operator=(const IgnoreInteractiveSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

}  // namespace quorvel::process
