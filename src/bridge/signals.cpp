#include "bridge/signals.h"

#include <Python.h>

#include <atomic>

namespace quorvel::bridge {
namespace {

std::atomic<bool> requested{false};

}  // namespace

void request_interrupt() { requested.store(true); }
bool interrupt_requested() { return requested.load(); }
void clear_interrupt_request() { requested.store(false); }

bool signal_interrupted() {
  if (interrupt_requested()) return true;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Clear();
  return true;
}

void drop_pending_signals() {
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
}

bool signal_interrupted_unlocked() {
  PyGILState_STATE gil = PyGILState_Ensure();
  bool stopped = signal_interrupted();
  PyGILState_Release(gil);
  return stopped;
}

}  // namespace quorvel::bridge
