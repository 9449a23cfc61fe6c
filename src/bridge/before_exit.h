#pragma once
// os._exit ends the process at once, past every handler and every atexit function: what must
// happen before the process goes (a terminal given back) is put in front of it for a while.

#include "bridge/py_object.h"

namespace quorvel::bridge {

/// While alive, os._exit first calls `before`, then exits as it would. Call with the interpreter
/// lock held. When the swap fails, os._exit stays as it was.
class BeforeExit {
 public:
  explicit BeforeExit(void (*before)());
  /// Puts the original back, unless something else has replaced os._exit since.
  ~BeforeExit();
  BeforeExit(const BeforeExit&) = delete;
  BeforeExit& operator=(const BeforeExit&) = delete;

 private:
  capi::PyRef original_, wrapper_;
};

}  // namespace quorvel::bridge
