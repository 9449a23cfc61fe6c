#pragma once
// What the tests of a run's workers left running, handed to the Python half, which warns of it
// after the summary together with what the run's own process has left.

#include <string>
#include <vector>

#include "bridge/py_object.h"

namespace quorvel::bridge {

/// Records the names of the threads and child processes a worker's tests left running.
PyResult<Ok> note_worker_leftovers(const std::vector<std::string>& threads, const std::vector<std::string>& children);

}  // namespace quorvel::bridge
