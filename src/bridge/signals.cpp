#include "bridge/signals.h"

#include <Python.h>

#include "log/log.h"

namespace quorvel::bridge {

bool interrupt_requested() {
  if (PyErr_CheckSignals() == 0) return false;
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
    QLOG(Debug, "_quorvel::bridge", "a signal handler raised; stopping the run as interrupted");
  PyErr_Clear();
  return true;
}

}  // namespace quorvel::bridge
