#pragma once
// Python's standard streams held back while a command prints its own results: whatever the
// suite writes while it is imported must not land between them.

#include <string>

#include "bridge/py_object.h"

namespace quorvel::bridge {

/// While alive, sys.stdout and sys.stderr are one bounded buffer. Call with the interpreter
/// lock held. When the swap fails, the streams stay as they were and nothing is held.
class HeldPythonOutput {
 public:
  HeldPythonOutput();
  /// Puts the streams back if `release` was not called; what was held is lost.
  ~HeldPythonOutput();
  HeldPythonOutput(const HeldPythonOutput&) = delete;
  HeldPythonOutput& operator=(const HeldPythonOutput&) = delete;

  /// Puts the original streams back and returns what was written meanwhile; empty after the
  /// first call.
  std::string release();

 private:
  /// The streams in place before, and the buffer that replaced both; empty once released.
  capi::PyRef old_out_, old_err_, buffer_;
};

}  // namespace quorvel::bridge
