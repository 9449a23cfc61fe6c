#pragma once
// What a reporter keeps of a result that came from a worker process: which worker sent it
// and a live view of the tests still running in the phase.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "types/shared_text.h"

namespace quorvel::parallel_context {

/// The node ids of one parallel phase that were sent to a worker and have no result yet.
struct InFlightSet {
  std::mutex mu;
  std::unordered_set<types::SharedText> ids;
};

struct ParallelContext {
  /// The phase's live set, shared (not copied), so a line rendered later shows what runs then.
  std::shared_ptr<InFlightSet> in_flight;
  /// The worker's index plus 1: workers are numbered from 1 for people.
  unsigned worker = 0;

  /// "  worker #{n} | concurrent: {names}", dimmed as a whole when colour is on.
  std::string fmt_line(bool color) const;
};

}  // namespace quorvel::parallel_context
