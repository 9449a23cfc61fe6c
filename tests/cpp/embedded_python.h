#pragma once
// One embedded interpreter for the whole test binary: a process can hold only one, so every
// test that needs Python calls ensure_python() instead of starting its own.

#include <pybind11/embed.h>

namespace quorvel::testing {

/// Starts the interpreter on first use and keeps it (and the lock) until the process ends.
inline void ensure_python() {
  static const bool started = [] {
    if (!Py_IsInitialized()) pybind11::initialize_interpreter();
    return true;
  }();
  (void)started;
}

}  // namespace quorvel::testing
