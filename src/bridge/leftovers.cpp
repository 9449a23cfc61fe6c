/*
 * Hands the names of the threads and child processes a worker left running, as two text lists, to
 * the ending module; a Python failure becomes the result's error.
 */
#include "bridge/leftovers.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {

PyResult<Ok> note_worker_leftovers(const std::vector<std::string>& threads, const std::vector<std::string>& children) {
  return guarded([&] {
    own_module(python_names::ending::kModule)
        .attr(python_names::ending::kNoteWorkerLeftovers)(text_list(threads), text_list(children));
    return Ok{};
  });
}

}  // namespace quorvel::bridge
