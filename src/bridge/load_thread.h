#pragma once
// What a load of the project's Python data on a thread of its own (the inspector's) needs of the
// interpreter: its lock, the thread's identity, a way to stop the load from another thread, and
// a view of the project's modules as they are now.

#include <string>

#include "bridge/py_object.h"

namespace quorvel::bridge {

/// Holds the interpreter lock for the calling thread while alive, whether or not the thread
/// held it before.
class InterpreterLock {
 public:
  InterpreterLock();
  ~InterpreterLock();
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  int state_;
};

/// The calling thread's identity as the interpreter knows it (never 0).
unsigned long interpreter_thread_id();

/// Raises KeyboardInterrupt in the thread `thread_id` the next time it runs Python code: only a
/// BaseException gets through the Python half's "except Exception" guards. Call with the lock held.
void interrupt_thread(unsigned long thread_id);

/// One load's view of the project's modules (`quorvel._bridge._fresh_imports`): `begin` forgets
/// what an earlier load imported from the project, so that a refresh sees the files as they are
/// now; `end` records what this load imported below the root.
class FreshImports {
 public:
  /// Calls `begin_load()`; the Python error when that fails.
  static PyResult<FreshImports> begin();
  /// Calls `end_load(token, root)` once; a failure is dropped.
  void end(const std::string& root);

 private:
  capi::PyRef module_, token_;
};

}  // namespace quorvel::bridge
