#pragma once
// Letting the interpreter's signal handlers run during long waits on the interpreter thread.

namespace quorvel::bridge {

/// Runs pending Python signal handlers; true when one raised (Ctrl+C), whose exception is
/// dropped: the caller stops as interrupted. Call with the interpreter lock held.
bool signal_interrupted();

/// signal_interrupted() for a thread that runs with the interpreter lock released (the
/// inspector's loop): takes the lock for the check and gives it back.
bool signal_interrupted_unlocked();

/// Whether a pending Python signal handler raised (a Ctrl+C came), whatever an earlier request
/// said; what it raised is dropped. Takes the interpreter lock for the check (held or not).
bool signal_arrived_unlocked();

/// Runs pending Python signal handlers and drops what they raise, whether or not an interrupt
/// was already requested. Call with the interpreter lock held and no Python error set.
void drop_pending_signals();

/// A Ctrl+C that was caught where it cannot stop the run itself (a plugin reporter's method):
/// from now on signal_interrupted() answers true, and the run stops as interrupted.
void request_interrupt();
/// Whether request_interrupt() was called during this run.
bool interrupt_requested();
/// Whether a SIGINT from outside the process (the terminal's Ctrl+C, not one the process sent
/// itself) reached it during this run, also when the code it interrupted caught the
/// KeyboardInterrupt and went on. Always false while SigintToInterpreterThread is not in place.
bool interrupted_from_outside();
/// Forgets an earlier request: each run starts uninterrupted.
void clear_interrupt_request();

/// For its lifetime (one run; made and dropped on the interpreter thread), a SIGINT that the
/// system hands to another thread of the process (a pool thread, a worker's reader) is passed
/// on to the interpreter thread. Taken where it landed, it would set Python's flag without
/// telling the interpreter thread's evaluation loop, so the Python code run next (a test) would
/// not see it. Nothing changes while Python's own handler is not the one installed (SIGINT
/// ignored, or a handler set from C), nor in a child the process forks. Also for its lifetime,
/// a KeyboardInterrupt that Python would drop as unraisable (raised in a callback or a __del__)
/// is made pending again, so that the key pressed is not lost.
class SigintToInterpreterThread {
 public:
  SigintToInterpreterThread();
  ~SigintToInterpreterThread();
  SigintToInterpreterThread(const SigintToInterpreterThread&) = delete;
  SigintToInterpreterThread& operator=(const SigintToInterpreterThread&) = delete;

 private:
  bool installed_ = false;
  bool hook_installed_ = false;
};

}  // namespace quorvel::bridge
