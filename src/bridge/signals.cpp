#include "bridge/signals.h"

#include <Python.h>

namespace quorvel::bridge {

bool signal_interrupted() {
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Clear();
  return true;
}

}  // namespace quorvel::bridge
